// Standard error without waiting, on Windows.
//
// A pipe is switched to PIPE_NOWAIT once per handle: a write then takes
// what the pipe has room for and returns at once. The mode belongs to the
// pipe's end, which a program that inherited the same handle would share;
// the daemon's children get their own output (files, NUL, pipes of their
// own), never this handle. A console holds its output while a selection is
// made in its window, which with QuickEdit on is a mere click: the daemon
// turns QuickEdit off while it runs (KeepConsoleFlowing). A file has no
// reader to wait for.
#include <windows.h>

#include <cstdlib>
#include <mutex>

#include "common/log_output.h"

namespace tolvane::log::output {
namespace {

// Under the logger's lock.
HANDLE prepared_pipe = nullptr;

HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD console_mode_before = 0;

void RestoreConsole() {
  if (console_input != INVALID_HANDLE_VALUE) SetConsoleMode(console_input, console_mode_before);
}

}  // namespace

const std::string_view kLineEnd = "\r\n";

void KeepConsoleFlowing() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The console's input, whatever the daemon's standard input is.
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    if (input == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode) || (mode & ENABLE_QUICK_EDIT_MODE) == 0 ||
        !SetConsoleMode(input, (mode & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS)) {
      CloseHandle(input);
      return;
    }
    // The console is the user's after the daemon: QuickEdit comes back when
    // the daemon exits.
    console_input = input;
    console_mode_before = mode;
    std::atexit(RestoreConsole);
  });
}

size_t WriteNow(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  if (handle != prepared_pipe && GetFileType(handle) == FILE_TYPE_PIPE) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    prepared_pipe = handle;
  }
  DWORD written = 0;
  if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return 0;
  }
  return written;
}

}  // namespace tolvane::log::output
