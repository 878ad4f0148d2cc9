// testing_support::Child on Windows: the program runs with a console
// without a window, its standard error into a pipe that a thread reads line
// by line, its standard output the test's own.
#include <windows.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tests/support/child.h"
#include "tests/support/windows_environment.h"

namespace testing_support {
namespace {

HANDLE ProcessOf(int pid) {
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                     static_cast<DWORD>(pid));
}

}  // namespace

Child::Child(const std::string& path, const std::string& cwd,
             const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 1 << 16)) throw std::runtime_error("pipe failed");
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE output_copy = nullptr;
  if (output == nullptr || output == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), output, GetCurrentProcess(), &output_copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    output_copy = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  }
  PROCESS_INFORMATION info{};
  bool created = StartWindowsProgram(path, args, env, cwd, null_input, output_copy, write, info);
  CloseHandle(write);
  CloseHandle(null_input);
  CloseHandle(output_copy);
  if (!created) {
    CloseHandle(read);
    throw std::runtime_error("CreateProcessW failed for " + path + ": error " +
                             std::to_string(GetLastError()));
  }
  CloseHandle(info.hThread);
  // The pid stays reserved while this handle is open, like a child that is
  // not reaped yet.
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
  reader_ = std::thread([this, read] { Read(static_cast<int>(reinterpret_cast<intptr_t>(read))); });
}

Child::~Child() {
  if (status_ < 0) {
    TerminateProcess(process_, 128 + 9);
    Wait(std::chrono::seconds(10));
  }
  CloseStandardError();
  if (process_ != nullptr) CloseHandle(process_);
}

// `fd` carries the pipe's handle here.
void Child::Read(int fd) {
  HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
  std::string pending;
  char buffer[4096];
  while (!stop_reading_) {
    if (stalled_) {
      Sleep(10);
      continue;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      Sleep(10);
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) {
      break;
    }
    Take(pending, buffer, n);
  }
  CloseHandle(pipe);
  EndOfOutput(pending);
}


// Windows has no signals to send: the process is ended with the status a
// signal would leave on Linux (128 + its number).
void Child::Signal(int signal) { TerminateProcess(process_, 128 + static_cast<UINT>(signal)); }

int Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  // What the child wrote is read to its end; but another process that
  // inherited the pipe's write end (a console host, a program the child
  // left behind) keeps it open, so the reading stops after a while.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
  }
  CloseStandardError();
  return status_;
}

std::optional<char> ProcessState(int64_t pid) {
  HANDLE process = ProcessOf(static_cast<int>(pid));
  if (process == nullptr) return std::nullopt;
  // Ended but still held by a handle somewhere: what Linux shows as a
  // zombie.
  char state = WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ? 'Z' : 'R';
  CloseHandle(process);
  return state;
}

}  // namespace testing_support
