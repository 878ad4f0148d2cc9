#include "platform/command_line.h"

namespace platform {

std::string QuoteWindowsArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  const bool enclose = argument.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && argument.find_first_of("\"\\") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted;
  quoted.reserve(argument.size() + 2);
  if (enclose) quoted += '"';
  // Backslashes mean themselves unless a double quote follows them: only
  // then are they doubled, and the quote gets one of its own.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  if (enclose) {
    // The closing quote follows the trailing backslashes.
    quoted.append(backslashes, '\\');
    quoted += '"';
  }
  return quoted;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace platform
