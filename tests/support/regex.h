#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace testing_support {

// Whether the whole text matches `pattern` (std::regex, ECMAScript). The same
// on every system, unlike googletest's own regular expressions, which are a
// small subset on Windows.
MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace testing_support
