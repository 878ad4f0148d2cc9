/*
 * Walks the calling thread's stack into a fixed array and names each address through the dynamic
 * linker, keeping the order and the bare address where no name is found.
 */
#include "daemon/report/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace report {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

std::vector<Frame> Symbolize(void* const* addresses, int count) {
  std::vector<Frame> frames;
  frames.reserve(count);
  for (int i = 0; i < count; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
      if (info.dli_sname != nullptr) frame.function = Demangle(info.dli_sname);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Inlined, it would have no frame of its own and the skip below would drop a caller.
__attribute__((noinline)) std::vector<Frame> CurrentStack(int skip) {
  void* addresses[kMaxFrames];
  int count = backtrace(addresses, kMaxFrames);
  // With 5 frames and skip 1, first is 2 and three remain; skip 9 is capped at 5 and leaves none.
  int first = std::min(count, skip + 1);
  return Symbolize(addresses + first, count - first);
}

}  // namespace report
