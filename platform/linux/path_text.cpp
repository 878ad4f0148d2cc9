#include "platform/path_text.h"

namespace platform {

// Linux paths are bytes, and the daemon's bytes are its UTF-8 text.
std::filesystem::path PathFromText(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string TextFromPath(const std::filesystem::path& path) { return path.native(); }

}  // namespace platform
