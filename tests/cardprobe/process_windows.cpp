// The Windows form of the test's process runner: CreateProcessW with the
// two output streams on pipes, read side by side until both close. The
// program's text streams end their lines with CR LF here; the runner hands
// them on with LF alone, so that one set of cases compares both builds.
#include <windows.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "tests/cardprobe/process.h"
#include "tests/support/windows_environment.h"

namespace cardprobe_test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(GetLastError()));
}

void ReadAll(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
  CloseHandle(pipe);
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  Check(CreatePipe(&out_read, &out_write, &inherit, 0), "CreatePipe");
  Check(CreatePipe(&err_read, &err_write, &inherit, 0), "CreatePipe");
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  Check(null_in != INVALID_HANDLE_VALUE, "CreateFileW(NUL)");

  PROCESS_INFORMATION process{};
  bool started = testing_support::StartWindowsProgram(path, args, env, "", null_in, out_write,
                                                      err_write, process);
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    Check(false, "CreateProcessW");
  }

  ProcessResult result;
  std::thread err_reader(ReadAll, err_read, std::ref(result.err));
  ReadAll(out_read, result.out);
  err_reader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.exit_status = static_cast<int>(code);
  for (std::string* text : {&result.out, &result.err}) {
    std::string plain;
    for (size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
      plain += (*text)[i];
    }
    *text = std::move(plain);
  }
  return result;
}

}  // namespace cardprobe_test
