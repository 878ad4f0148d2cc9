/*
 * Converts paths between narrow text and the wide form that std::filesystem::path holds on
 * Windows.
 */
#include "platform/path_text.h"

#include "platform/windows/wide.h"

namespace platform {

std::filesystem::path PathFromText(std::string_view text) {
  return std::filesystem::path(windows::Widen(text));
}

std::string TextFromPath(const std::filesystem::path& path) {
  return windows::Narrow(path.native());
}

}  // namespace platform
