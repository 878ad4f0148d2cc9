/*
 * Ranks version texts without converting their numbers to integers. Parse cuts a text into views
 * of its parts and rejects malformed ones, and Compare then walks the parts from major to the last
 * pre-release identifier until two differ. The views point into the caller's text, so a parsed
 * version must not outlive it.
 */
#include "daemon/update/version.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace update {
namespace {

struct SemanticVersion {
  // Digits without leading zeros, so that longer means greater.
  std::string_view major, minor, patch;
  std::vector<std::string_view> prerelease;
};

// The check for empty text is needed because std::all_of holds for an empty range. The unsigned
// char parameter keeps std::isdigit within its valid range for bytes above 127.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool IsIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// A number of the version core or a numeric pre-release identifier: "0" or
// digits that do not begin with 0.
bool IsNumber(std::string_view text) {
  return IsDigits(text) && (text.size() == 1 || text.front() != '0');
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers' checks then reject those.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<SemanticVersion> Parse(std::string_view text) {
  // Only one lowercase "v" is dropped; "vv1.2.3" and "V1.2.3" fail at the core.
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build metadata goes first because it may itself hold a "-": in "1.2.3+a-b" the dash must
  // not start a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : Split(text.substr(plus + 1), '.')) {
      if (!IsIdentifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  // The first dash ends the core and later ones belong to identifiers: "1.2.3-rc-1.2" has the
  // pre-release "rc-1" and "2".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.prerelease = Split(text.substr(dash + 1), '.');
    for (std::string_view part : version.prerelease) {
      if (!IsIdentifier(part) || (IsDigits(part) && !IsNumber(part))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(text, '.');
  if (core.size() != 3 || !std::all_of(core.begin(), core.end(), IsNumber)) return std::nullopt;
  version.major = core[0];
  version.minor = core[1];
  version.patch = core[2];
  return version;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  // Relies on the absence of leading zeros: "10" beats "9" by length, and equal lengths compare
  // digit by digit, so no number can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  bool numeric_a = IsDigits(a);
  bool numeric_b = IsDigits(b);
  if (numeric_a && numeric_b) return CompareNumbers(a, b);
  // A numeric identifier ranks below one with letters or dashes: "1.0.0-1" comes before
  // "1.0.0-alpha".
  if (numeric_a != numeric_b) return numeric_a ? -1 : 1;
  return a.compare(b);
}

int Compare(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto part : {&SemanticVersion::major, &SemanticVersion::minor, &SemanticVersion::patch}) {
    if (int c = CompareNumbers(a.*part, b.*part); c != 0) return c;
  }
  // A pre-release ranks below the release itself.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Gives 1 when only `a` is a release, -1 when only `b` is, and 0 when both are.
    return static_cast<int>(a.prerelease.empty()) - static_cast<int>(b.prerelease.empty());
  }
  size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < common; ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // With all common identifiers equal, the shorter list ranks lower: "alpha" before "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::optional<SemanticVersion> parsed_a = Parse(a);
  std::optional<SemanticVersion> parsed_b = Parse(b);
  if (!parsed_a || !parsed_b) {
    return static_cast<int>(parsed_a.has_value()) - static_cast<int>(parsed_b.has_value());
  }
  return Compare(*parsed_a, *parsed_b);
}

}  // namespace update
