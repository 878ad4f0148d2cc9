#pragma once

#include <string_view>

namespace tolvane {

// The daemon's version: the release of every error report, and what the
// service headers, the local API and the update check give.
inline constexpr std::string_view Version = "5.0.39";

}  // namespace tolvane
