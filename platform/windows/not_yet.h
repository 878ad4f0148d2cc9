#pragma once

#include <windows.h>

#include <string_view>

#include "platform/os_error.h"

namespace platform::windows {

// What a facility that the Windows build links but does not implement yet
// answers: an error, never a pretended success.
inline tolvane::Error NotYet(std::string_view facility) {
  return OsError(std::string(facility) + " on Windows", ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace platform::windows
