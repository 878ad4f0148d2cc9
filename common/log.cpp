#include "common/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/log_output.h"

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

// Lines not written since the last one that was.
struct Dropped {
  int64_t lines = 0;
  // Part of a line was written, without its end.
  bool mid_line = false;
};

}  // namespace

void Print(std::string_view message) {
  std::lock_guard lock(Mutex());
  if (Sink()) {
    Sink()(message);
    return;
  }
  static Dropped dropped;
  std::time_t now = std::time(nullptr);
  // The standard call, on both systems: its shared result is copied under
  // the logger's lock, and nothing else in the program asks for local time.
  std::tm local = *std::localtime(&now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  // A line cut short ends here, so that the next one starts on a line of
  // its own.
  if (dropped.mid_line) text.append(output::kLineEnd);
  if (dropped.lines > 0) {
    text.append(stamp);
    text.append(fmt::format("{} log {} dropped: standard error did not take {}", dropped.lines,
                            dropped.lines == 1 ? "line was" : "lines were",
                            dropped.lines == 1 ? "it" : "them"));
    text.append(output::kLineEnd);
  }
  text.append(stamp);
  text.append(message);
  text.append(output::kLineEnd);
  // A line that cannot be written at once (the reader of a pipe has gone or
  // stopped reading, a full disk) is dropped and counted; the next one is
  // tried afresh.
  const size_t written = output::WriteNow(text);
  if (written == text.size()) {
    dropped = {};
  } else {
    ++dropped.lines;
    if (written > 0) dropped.mid_line = true;
  }
}

void KeepConsoleFlowing() { output::KeepConsoleFlowing(); }

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace tolvane::log
