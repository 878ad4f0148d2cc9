#pragma once

#include <string_view>

namespace tolvane {

// One file compiled into the program (see cmake/EmbedFiles.cmake).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

}  // namespace tolvane
