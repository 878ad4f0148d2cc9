#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace report {

// One frame of a stack, innermost first as the stack is walked.
struct Frame {
  uintptr_t address = 0;
  std::string function;  // demangled; empty when the symbol is not exported
  std::string module;    // file of the executable or library; empty if unknown
};

// The calling thread's stack, without this function's own frame and the
// `skip` frames above it. Function names of the executable itself are only
// known when it exports its symbols (linked with -rdynamic).
std::vector<Frame> CurrentStack(int skip = 0);

// Names the frames at `addresses` (as backtrace() gives them).
std::vector<Frame> Symbolize(void* const* addresses, int count);

}  // namespace report
