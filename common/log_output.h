#pragma once

#include <cstddef>
#include <string_view>

// How the logger's lines reach standard error on this system. Nothing here
// ever waits for a reader of the stream: a line that the stream cannot take
// at once (a pipe whose reader has stopped reading, a terminal whose output
// is held) is not written, or only in part. Called under the logger's lock.
namespace tolvane::log::output {

// What ends a line on this system's standard error.
extern const std::string_view kLineEnd;

// Writes what standard error takes of `text` at once and returns how many
// bytes that was (0 when it took nothing, or failed).
size_t WriteNow(std::string_view text);

// See log::KeepConsoleFlowing.
void KeepConsoleFlowing();

}  // namespace tolvane::log::output
