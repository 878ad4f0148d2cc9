#pragma once

#include <cstdio>
#include <span>

#include "common/error.h"

namespace cardprobe {

// The page size asked for on the command line (the arguments after the
// program's name), 0 when none was given. The error text is the run's
// failure text.
tolvane::Result<int> ParsePageSize(std::span<const char* const> args);

// One whole run: arguments, library, document on `out`, failure text on
// `err`. Answers the exit status.
int Run(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace cardprobe
