/*
 * Starts Windows test programs with chosen streams, folder and environment. The environment block
 * is built in a map keyed by the upper-case name: this process's entries go in first, then the
 * caller's changes replace or erase them, and the sorted map is written out. StartWindowsProgram
 * keeps the wide strings in locals, so that they outlive the CreateProcessW call.
 */
#include "tests/support/windows_environment.h"

#include <windows.h>

#include <cwctype>

#include "platform/command_line.h"
#include "platform/windows/wide.h"

namespace testing_support {
namespace {

using platform::windows::Widen;

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

}  // namespace

std::wstring WindowsEnvironmentBlock(const std::map<std::string, std::string>& env) {
  // Names compare without regard to case; the block is sorted by them.
  std::map<std::wstring, std::wstring> entries;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // The search skips the first character because Windows keeps entries such as "=C:=C:\work",
    // whose name itself starts with an equals sign.
    size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    entries[Upper(std::wstring(text.substr(0, equals)))] = std::wstring(text);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : env) {
    std::wstring key = Upper(Widen(name));
    if (value.empty()) {
      entries.erase(key);
    } else {
      // Replaces an inherited entry whatever its case: with "Path=C:\a" inherited, setting PATH to
      // C:\b leaves the one entry "PATH=C:\b".
      entries[key] = Widen(name) + L"=" + Widen(value);
    }
  }
  std::wstring block;
  for (const auto& [key, entry] : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  // One more null ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  block.push_back(L'\0');
  return block;
}

bool StartWindowsProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         HANDLE input, HANDLE output, HANDLE error, PROCESS_INFORMATION& started) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = Widen(platform::WindowsCommandLine(argv));
  std::wstring environment = WindowsEnvironmentBlock(env);
  std::wstring folder = Widen(cwd);
  started = {};
  // CreateProcessW may write to the command line, so it gets the mutable buffer. Handle
  // inheritance must be on for the three streams to reach the child. On success the caller owns
  // the process and thread handles in `started`.
  return CreateProcessW(Widen(path).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup, &started) != 0;
}

}  // namespace testing_support
