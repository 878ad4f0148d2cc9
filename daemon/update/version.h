#pragma once

#include <string_view>

namespace update {

// Orders two version texts by semantic-version precedence (MAJOR.MINOR.PATCH
// with an optional pre-release after "-" and build metadata after "+",
// which is ignored); a leading "v" is not part of the version. A text that
// is no semantic version ranks below every one that is, and two such texts
// rank equal. Negative, zero or positive as `a` ranks below, equal to or
// above `b`.
int CompareVersions(std::string_view a, std::string_view b);

// Whether `candidate` ranks above `current`: only then is it offered.
inline bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  return CompareVersions(candidate, current) > 0;
}

}  // namespace update
