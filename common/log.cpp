#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tolvane::log {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void Print(std::string_view message) {
  std::lock_guard lock(Mutex());
  if (Sink()) {
    Sink()(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  // The standard call, on both systems: its shared result is copied under
  // the logger's lock, and nothing else in the program asks for local time.
  std::tm local = *std::localtime(&now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  // A line that cannot be written (the reader of a pipe has gone, a full
  // disk) is dropped; the next one is tried afresh.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    std::clearerr(stderr);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace tolvane::log
