// The program that the process tests start, on Linux and on Windows alike.
//
// As the daemon: platform_spawn_helper <bind|breakaway|stay|pair> <program>
// [args...] starts the program as the daemon would and prints its pid; then
// ends at once, or with "stay" waits until it is killed. "pair" starts it
// twice, bound to the helper's life and detached from it (as the installer
// is), prints "<bound pid> <detached pid>" and waits until it is killed.
// "exit <flag file> <program> [args...]" starts the program as the daemon
// starts a miner, with the helper's standard output, prints its pid, and
// ends through exit() once the flag file exists.
//
// As a child (so that the tests need no shell):
//   sleep <ms>             sleeps, then ends with status 0
//   status <n>             ends with status n
//   crash                  ends by an access violation (a segmentation fault)
//   args                   writes each argument after the mode and "|"
//   args-to <file>         writes each argument after file and "|" to file
//   arg0                   writes its own first argument
//   env <prefix>           writes the NAME=value lines of the variables
//                          whose names begin with prefix, sorted
//   cwd                    writes its working folder
//   print <out> <err>      writes out to standard output, err to standard
//                          error, each with a line end
//   zeros <n> [status]     writes n zero bytes, then ends with status
//   forever                writes zero bytes until it is killed
//   input <file>           copies the first line of its standard input and
//                          its own first argument, one a line, to file
//   close-and-sleep <ms>   closes its standard output, then sleeps
//   stop-requests          (Windows) sends itself Ctrl-C twice and writes
//                          the stop requests it sees, "|" after each
//   session-end <how>      (Windows) sends its own hidden window the
//                          session's end as the system does (how: logoff,
//                          shutdown, or cancelled by another program) and
//                          writes "<answer to WM_QUERYENDSESSION>|<stop
//                          request or none>|<ms the system would give>"
//   handle <value>         (Windows) writes "open" when the handle value
//                          names a handle in this process, else "closed"
//   spawn <file> <then>    starts "sleep 30000" of its own, writes that
//                          pid to file, then "wait"s for it, "exit"s, or
//                          "print"s a line and ends (leaving its child
//                          holding the output)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "platform/signals.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/windows/wide.h"
extern "C" char** _environ;
#define environ _environ
#else
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void Forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifdef _WIN32
// This process's top-level window of the class `type`.
HWND OwnWindow(const wchar_t* type) {
  struct Search {
    const wchar_t* type;
    HWND found = nullptr;
  } search{type};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (pid != GetCurrentProcessId() || std::wstring(name) != search->type) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}
#endif

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Self() {
  auto path = platform::ExecutablePath();
  return path ? *path : std::string();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written aside and renamed, so that a reader never sees half of it.
  {
    std::ofstream out(path + ".tmp", std::ios::binary);
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

int RunChild(const std::string& mode, const std::vector<std::string>& args, const char* arg0) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg(0))));
    return 0;
  }
  if (mode == "status") return std::stoi(arg(0));
  if (mode == "crash") {
    std::fflush(nullptr);
#ifdef _WIN32
    // Ends as an unhandled access violation ends a program, with its code,
    // but without the error box or the debugger that Wine starts for one.
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* crash) -> LONG {
      TerminateProcess(GetCurrentProcess(), crash->ExceptionRecord->ExceptionCode);
      return EXCEPTION_EXECUTE_HANDLER;
    });
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    return 0;
  }
  if (mode == "args") {
    std::string text;
    for (const std::string& a : args) text += a + "|";
    Print(text);
    return 0;
  }
  if (mode == "args-to") {
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + "|";
    WriteFile(arg(0), text);
    return 0;
  }
  if (mode == "arg0") {
    Print(arg0);
    return 0;
  }
  if (mode == "env") {
    std::vector<std::string> lines;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, arg(0).c_str(), arg(0).size()) == 0) lines.push_back(*entry);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) Print(line + "\n");
    return 0;
  }
  if (mode == "cwd") {
    Print(std::filesystem::current_path().string());
    return 0;
  }
  if (mode == "print") {
    Print(arg(0) + "\n");
    std::fprintf(stderr, "%s\n", arg(1).c_str());
    std::fflush(stderr);
    return 0;
  }
  if (mode == "zeros" || mode == "forever") {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string block(4096, '\0');
    long long left = mode == "zeros" ? std::stoll(arg(0)) : -1;
    while (left != 0) {
      size_t n = left < 0 ? block.size() : std::min<size_t>(block.size(), left);
      if (std::fwrite(block.data(), 1, n, stdout) != n) return 1;
      if (left > 0) left -= static_cast<long long>(n);
    }
    std::fflush(stdout);
    return args.size() > 1 ? std::stoi(arg(1)) : 0;
  }
  if (mode == "input") {
    std::string line;
    std::getline(std::cin, line);
    WriteFile(arg(0), line + "\n" + arg0 + "\n");
    return 0;
  }
  if (mode == "close-and-sleep") {
    std::fclose(stdout);
#ifdef _WIN32
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
#else
    ::close(1);
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg(0))));
    return 0;
  }
  if (mode == "spawn") {
    // A plain child of a program that does not play the daemon: on Linux
    // in this program's process group and not bound to its life, on
    // Windows in this program's job. It writes where this program writes,
    // so that it holds the output open as long as it runs.
    const std::string self = Self();
#ifdef _WIN32
    platform::StartOptions options;
    options.program = self;
    options.args = {"sleep", "30000"};
    options.output = platform::OutputTarget::Inherit();
    options.new_process_group = false;
    auto started = platform::StartProcess(options);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().Message().c_str());
      return 4;
    }
    const int pid = started->pid;
#else
    char* child_argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("sleep"),
                          const_cast<char*>("30000"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv, environ) != 0) return 4;
#endif
    WriteFile(arg(0), std::to_string(pid));
    if (arg(1) == "wait") Forever();
    if (arg(1) == "print") Print("parent done\n");
    return 0;
  }
#ifdef _WIN32
  if (mode == "stop-requests") {
    // Ctrl-C, sent to a console of this program's own, with Ctrl-C let in
    // again (a new process group starts without it). Wine delivers no
    // Ctrl-Break to a console's process group.
    FreeConsole();
    if (!AllocConsole()) Print("no console " + std::to_string(GetLastError()) + "|");
    SetConsoleCtrlHandler(nullptr, FALSE);
    platform::HoldStopRequests();
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        seen += "send failed " + std::to_string(GetLastError()) + "|";
        continue;
      }
      // Comes at once; only a loaded machine makes it slow.
      seen += platform::WaitForStopRequest(std::chrono::seconds(60)).value_or("none") + "|";
    }
    seen += platform::WaitForStopRequest(std::chrono::milliseconds(10)).value_or("none");
    Print(seen);
    return 0;
  }
  if (mode == "session-end") {
    platform::HoldStopRequests();
    // The window comes up on a thread of its own.
    HWND window = nullptr;
    for (int i = 0; i < 200 && window == nullptr; ++i) {
      window = OwnWindow(L"TolvanedSessionEnd");
      if (window == nullptr) Sleep(100);
    }
    if (window == nullptr) {
      Print("no window");
      return 1;
    }
    const bool ends = arg(0) != "cancelled";
    const LPARAM why = arg(0) == "logoff" ? ENDSESSION_LOGOFF : 0;
    std::atomic<DWORD_PTR> query_answer = 99;
    std::atomic<bool> queried = false;
    // As the system sends them: from elsewhere, each waited for.
    std::thread([&] {
      DWORD_PTR answer = 0;
      SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, why, SMTO_NORMAL, 60000, &answer);
      query_answer = answer;
      queried = true;
      SendMessageTimeoutW(window, WM_ENDSESSION, ends, why, SMTO_NORMAL, 60000, &answer);
    }).detach();
    std::optional<std::string> request =
        platform::WaitForStopRequest(ends ? std::chrono::seconds(60) : std::chrono::seconds(2));
    while (!queried) Sleep(10);
    std::string grace = "none";
    if (request) {
      if (auto after = platform::SystemEndsProcessAfter(*request)) {
        grace = std::to_string(after->count());
      }
    }
    Print(std::to_string(query_answer) + "|" + request.value_or("none") + "|" + grace);
    // Ends the held window procedure with the process, as the daemon does.
    return 0;
  }
  if (mode == "handle") {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(arg(0))));
    DWORD flags = 0;
    Print(GetHandleInformation(handle, &flags) ? "open" : "closed");
    return 0;
  }
#endif
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}

int RunDaemon(const std::string& mode, char** argv, int argc) {
  if (auto armed = platform::KillChildrenOnClose(); !armed) {
    std::fprintf(stderr, "%s\n", armed.error().Message().c_str());
    return 3;
  }
  int first = mode == "exit" ? 3 : 2;
  if (argc <= first) return 2;
  const std::string flag = mode == "exit" ? argv[2] : "";
  platform::StartOptions options;
  options.breakaway = mode == "breakaway";
  options.program = argv[first];
  for (int i = first + 1; i < argc; ++i) options.args.push_back(argv[i]);
  if (mode == "exit") {
    options.output = platform::OutputTarget::Inherit();
    auto owned = platform::StartOwnedProcess(options);
    if (!owned) {
      std::fprintf(stderr, "%s\n", owned.error().Message().c_str());
      return 4;
    }
    Print(std::to_string(owned->Pid()) + "\n");
    while (!std::filesystem::exists(flag)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::exit(0);
  }
  auto started = platform::StartProcess(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 4;
  }
  if (mode == "pair") {
    std::vector<std::string> child_argv = {options.program};
    child_argv.insert(child_argv.end(), options.args.begin(), options.args.end());
    auto detached = platform::StartDetached(options.program, child_argv);
    if (!detached) {
      std::fprintf(stderr, "%s\n", detached.error().Message().c_str());
      return 4;
    }
    Print(std::to_string(started->pid) + " " + std::to_string(*detached) + "\n");
  } else {
    Print(std::to_string(started->pid) + "\n");
  }
  if (mode == "stay" || mode == "pair") Forever();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The arguments as the command line gives them, in UTF-8 rather than
  // the system's code page.
  std::vector<std::string> texts;
  {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) {
      texts.push_back(platform::windows::Narrow(wide[i]));
    }
    LocalFree(wide);
  }
  std::vector<char*> utf8;
  for (std::string& text : texts) utf8.push_back(text.data());
  utf8.push_back(nullptr);
  argc = static_cast<int>(texts.size());
  argv = utf8.data();
#endif
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "bind" || mode == "breakaway" || mode == "stay" || mode == "pair" ||
      mode == "exit") {
    return RunDaemon(mode, argv, argc);
  }
  return RunChild(mode, std::vector<std::string>(argv + 2, argv + argc), argv[0]);
}
