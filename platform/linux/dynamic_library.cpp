#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {
namespace {

// dlerror's text is per thread and cleared by reading it; an empty reason
// still has to say something.
std::string LastDlError() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

tolvane::Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return tolvane::Fail("dlopen(\"" + name + "\") failed: " + LastDlError());
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

tolvane::Result<void*> DynamicLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) {
    return tolvane::Fail("dlsym(\"" + name + "\") failed: library not loaded");
  }
  // A symbol may legitimately resolve to null, so only dlerror tells failure.
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  const char* reason = dlerror();
  if (reason != nullptr) {
    return tolvane::Fail("dlsym(\"" + name + "\") failed: " + std::string(reason));
  }
  if (address == nullptr) {
    return tolvane::Fail("dlsym(\"" + name + "\") failed: symbol has no address");
  }
  return address;
}

}  // namespace platform
