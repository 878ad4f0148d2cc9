#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// A shared library loaded at run time, found by the OS's own search order.
// The library is unloaded when the object goes, so it must outlive every
// use of the symbols taken from it.
class DynamicLibrary {
 public:
  // Loads the library `name`. The error text names the OS call and the file,
  // then gives the OS's reason: `dlopen("name") failed: <reason>`; on
  // Windows the system's error code in decimal:
  // `LoadLibraryW("name") failed: 126`.
  static tolvane::Result<DynamicLibrary> Open(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Address of the exported symbol `name`. The error text has the same form
  // as Open's: `dlsym("name") failed: <reason>`, on Windows
  // `GetProcAddress("name") failed: 127`.
  tolvane::Result<void*> Symbol(const std::string& name) const;

  // Leaves the library loaded until the process ends, after this object
  // goes too; for libraries whose own threads or exit handlers do not
  // survive being unloaded. Symbol fails afterwards.
  void KeepLoaded() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform
