#include "tests/support/windows_environment.h"

#include <windows.h>

#include <cwctype>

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
      entries[key] = Widen(name) + L"=" + Widen(value);
    }
  }
  std::wstring block;
  for (const auto& [key, entry] : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace testing_support
