#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A program under test running as a real child process: its standard error
// is collected line by line while it runs, so a test can wait for a line,
// then signal it and read how it ended.
class Child {
 public:
  // Starts `path` with `args` in folder `cwd` with this process's
  // environment, `env` overriding it (an empty value removes the variable).
  Child(const std::string& path, const std::string& cwd,
        const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once a line of standard error contains `text`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Standard error so far, one entry per line, without the time prefix.
  std::vector<std::string> Lines();
  // Stops reading the child's standard error and closes this end of its
  // pipe, as a log reader that has gone away does; later lines are lost.
  void CloseStandardError();
  // Stops reading the child's standard error while `stalled`, as a log
  // reader that stopped without going away (an unscrolled pager, a stopped
  // `tee`): the pipe stays open and fills. Reading again takes what the
  // pipe holds.
  void StallStandardError(bool stalled) { stalled_ = stalled; }
  int Pid() const { return pid_; }
  // On Windows, where there are no signals, ends the process with the
  // status the signal would leave (128 + its number).
  void Signal(int signal);
  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);

 private:
  void Read(int fd);
  // Adds what was read to `pending` and moves its whole lines, without the
  // time prefix, to the lines read so far.
  void Take(std::string& pending, const char* bytes, size_t size);
  // The output has ended: what is left becomes the last line.
  void EndOfOutput(const std::string& pending);

  int pid_ = -1;
  // The process handle on Windows (see child_windows.cpp); unused on Linux.
  void* process_ = nullptr;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::atomic<bool> stop_reading_ = false;
  std::atomic<bool> stalled_ = false;
};

// The state letter /proc gives a process ('R', 'S', 'Z' for an ended one
// nobody has collected yet, ...); none once it is gone. On Windows 'R' while
// it runs, 'Z' once it has ended while a handle still holds it.
std::optional<char> ProcessState(int64_t pid);

}  // namespace testing_support
