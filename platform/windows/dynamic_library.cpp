#include "platform/dynamic_library.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

namespace platform {

// The system's search order for a bare name applies (the program's folder,
// the system folders, then PATH). The error texts give the system's error
// code in decimal, as the Windows tools of this kind write it.
tolvane::Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  HMODULE module = LoadLibraryW(windows::Widen(name).c_str());
  if (module == nullptr) {
    const DWORD err = GetLastError();
    return tolvane::Fail(
        tolvane::Error("LoadLibraryW(\"" + name + "\") failed: " + std::to_string(err))
            .WithCode(err));
  }
  return DynamicLibrary(module);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

tolvane::Result<void*> DynamicLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) {
    return tolvane::Fail("GetProcAddress(\"" + name + "\") failed: " +
                         std::to_string(ERROR_INVALID_HANDLE));
  }
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  if (address == nullptr) {
    const DWORD err = GetLastError();
    return tolvane::Fail(
        tolvane::Error("GetProcAddress(\"" + name + "\") failed: " + std::to_string(err))
            .WithCode(err));
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace platform
