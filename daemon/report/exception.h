#pragma once

#include <string>

namespace report {

// The demangled type name of the exception being handled; "unknown
// exception" outside a handler.
std::string CurrentExceptionType();

}  // namespace report
