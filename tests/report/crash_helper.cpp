// Usage: report_crash_helper <dsn> <ok|segv|abort|throw|thread-segv> <flush ms>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/report/client.h"
#include "daemon/report/crash_guard.h"
#include "daemon/version.h"

namespace {

// Not known to be null at compile time, so the fault really happens.
int* volatile nowhere = nullptr;

void Fail(const std::string& mode) {
  if (mode == "segv") *nowhere = 1;
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error("boom in a pass");
  if (mode == "thread-segv") std::thread([] { *nowhere = 1; }).join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  report::Options options;
  options.dsn = argv[1];
  options.release = std::string(tolvane::Version);
  if (auto init = report::Init(options); !init) {
    std::fprintf(stderr, "%s\n", init.error().Message().c_str());
    return 3;
  }
  std::string mode = argv[2];
  report::RunGuarded([&mode] { Fail(mode); }, std::chrono::milliseconds(std::atoi(argv[3])));
  return 0;
}
