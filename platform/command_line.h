#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument as it must stand in a Windows command line so that the C
// runtime's parsing of that line gives it back unchanged: as it is when it
// holds no blank, tab, double quote or backslash; an empty one as "";
// enclosed in double quotes when it holds a blank or a tab; a double quote
// inside preceded by a backslash, and the backslashes that precede a double
// quote (or the closing quote) doubled.
std::string QuoteWindowsArgument(std::string_view argument);

// The whole argument list, each argument quoted as above, joined with
// blanks. The first argument is the program's name as the child sees it.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
