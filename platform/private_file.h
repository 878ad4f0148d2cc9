#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// Leaves `path` readable and writable by the daemon's user only: a missing
// file is created empty with mode 0600 when `create` is set (and left
// missing otherwise); an existing regular file of this user loses every
// permission of group and others.
tolvane::Status KeepPrivate(const std::string& path, bool create);

}  // namespace platform
