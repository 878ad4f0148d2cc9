// Tells the daemons running under this Wine prefix that their console or
// session ends, the way Windows tells them:
//   end_session logoff         WM_QUERYENDSESSION to the daemon's hidden
//                              top-level windows, then WM_ENDSESSION, each
//                              sent and waited for;
//   end_session console-close  CTRL_CLOSE_EVENT, as the console host sends
//                              it when its window is closed: a thread
//                              started in each tolvaned.exe at the system's
//                              CtrlRoutine, which runs the process's console
//                              handlers.
// Writes to standard error how many it reached and what they answered.
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<HWND> DaemonWindows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) == L"TolvanedSessionEnd") {
          reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

int Logoff() {
  std::vector<HWND> windows = DaemonWindows();
  std::string answers;
  for (HWND window : windows) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                             &answer)) {
      answers += " no answer";
      continue;
    }
    answers += answer ? " may end" : " refused";
  }
  // The system ends the processes after this anyway; the answer of a window
  // whose process has ended meanwhile does not matter.
  for (HWND window : windows) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                        &ignored);
  }
  std::fprintf(stderr, "session ended for %zu window(s):%s\n", windows.size(), answers.c_str());
  return windows.empty() ? 1 : 0;
}

std::vector<DWORD> DaemonProcesses() {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"tolvaned.exe") == 0) found.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

int ConsoleClose() {
  // The system's libraries sit at the same address in every process.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine"));
  if (routine == nullptr) {
    std::fprintf(stderr, "no CtrlRoutine in kernel32\n");
    return 1;
  }
  size_t reached = 0;
  for (DWORD pid : DaemonProcesses()) {
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                     PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
    if (process == nullptr) continue;
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                       reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0, nullptr);
    if (thread != nullptr) {
      ++reached;
      CloseHandle(thread);
    }
    CloseHandle(process);
  }
  std::fprintf(stderr, "console closed for %zu process(es)\n", reached);
  return reached == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  if (how == "logoff") return Logoff();
  if (how == "console-close") return ConsoleClose();
  std::fprintf(stderr, "usage: end_session logoff|console-close\n");
  return 2;
}
