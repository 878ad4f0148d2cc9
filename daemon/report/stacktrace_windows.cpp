// Stack traces on Windows: the frames' addresses and the files of their
// modules. A program linked statically by mingw exports no symbols to name
// its functions by, so the function names stay empty.
#include <windows.h>

#include <algorithm>

#include "daemon/report/stacktrace.h"
#include "platform/device_property.h"

namespace report {
namespace {

constexpr int kMaxFrames = 62;  // what the system walks in one call

std::string ModuleFile(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return "";
  }
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "";
  return platform::UTF16ToUTF8(
      std::span<const char16_t>(reinterpret_cast<const char16_t*>(path), length));
}

}  // namespace

std::vector<Frame> Symbolize(void* const* addresses, int count) {
  std::vector<Frame> frames;
  frames.reserve(count);
  for (int i = 0; i < count; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
    frame.module = ModuleFile(addresses[i]);
    frames.push_back(std::move(frame));
  }
  return frames;
}

__attribute__((noinline)) std::vector<Frame> CurrentStack(int skip) {
  void* addresses[kMaxFrames];
  int count = CaptureStackBackTrace(static_cast<DWORD>(std::min(skip + 1, kMaxFrames)), kMaxFrames,
                                    addresses, nullptr);
  return Symbolize(addresses, count);
}

}  // namespace report
