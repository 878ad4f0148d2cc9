// A stand-in for NVIDIA's management tool ("nvidia-smi", "nvidia-smi.exe"),
// put first on the search path by the tests, the end-to-end test and
// scripts/demo. It answers only "-q -x", as the daemon calls it, and
// refuses anything else with exit status 2.
//
// Environment:
//   FAKE_NVIDIA_SMI_SCENARIO  what to answer (default "current-driver"):
//     <name>     prints scenarios/<name>.xml from beside this program's folder
//     <path>     prints that file (any value holding a "/" or a "\")
//     fail       prints the driver's failure message, exit status 9
//     hang       never ends
//     not-xml    prints text that is no XML document, exit status 0
//   FAKE_NVIDIA_SMI_SCENARIO_FILE  a file whose first line is read as the
//                             scenario at every run, in place of the variable
//                             above, so that a running daemon's tool can be
//                             broken and mended
//   FAKE_NVIDIA_SMI_LOG       a file that gets one line per run: the arguments
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/executable.h"

namespace {

namespace fs = std::filesystem;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The file's bytes on standard output, unchanged.
int Print(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "fake nvidia-smi: cannot read " << file.string() << "\n";
    return 1;
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::cout << content.str() << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Line ends as the scenario files have them, as the real tool writes.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;

  if (std::string log = Variable("FAKE_NVIDIA_SMI_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << joined << "\n";
  }
  if (args != std::vector<std::string>{"-q", "-x"}) {
    std::cerr << "fake nvidia-smi: expected the arguments -q -x, got: " << joined << "\n";
    return 2;
  }

  std::string scenario = Variable("FAKE_NVIDIA_SMI_SCENARIO");
  if (scenario.empty()) scenario = "current-driver";
  if (std::string file = Variable("FAKE_NVIDIA_SMI_SCENARIO_FILE"); !file.empty()) {
    std::ifstream in(file);
    std::string line;
    if (in && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      scenario = line;
    }
  }

  if (scenario == "fail") {
    std::cout << "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n";
    return 9;
  }
  if (scenario == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (scenario == "not-xml") {
    std::cout << "No devices were found\n";
    return 0;
  }
  if (scenario.find_first_of("/\\") != std::string::npos) return Print(scenario);
  auto self = platform::ExecutablePath();
  if (!self) {
    std::cerr << "fake nvidia-smi: " << self.error().Message() << "\n";
    return 1;
  }
  return Print(fs::path(*self).parent_path().parent_path() / "scenarios" / (scenario + ".xml"));
}
