#pragma once

#include <string_view>

#include "common/error.h"

namespace platform {

// "<context>: <the OS's text for err>", carrying err as the error's code.
tolvane::Error OsError(std::string_view context, int err);

}  // namespace platform
