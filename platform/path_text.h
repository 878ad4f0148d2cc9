#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The daemon keeps every text in UTF-8, paths included. These turn such a
// text into a path and back, on Windows through UTF-16: there a path made
// straight from a narrow string reads it byte by byte, so a folder such as
// "C:\users\José" would name another, missing one. Every path the daemon
// builds from text goes through PathFromText, and every path it shows or
// hands on as text through TextFromPath.
std::filesystem::path PathFromText(std::string_view text);
std::string TextFromPath(const std::filesystem::path& path);

}  // namespace platform
