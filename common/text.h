#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// Double-quoted text with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

}  // namespace tolvane
