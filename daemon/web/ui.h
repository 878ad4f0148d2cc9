#pragma once

#include <span>

#include "common/embedded.h"

namespace webui {

// The built web interface compiled into the daemon: every file of the
// bundle, its path beginning with "dist/".
std::span<const tolvane::EmbeddedFile> Files();

}  // namespace webui
