/*
 * Checks outside text before it becomes one path component. Flaw returns the first reason to
 * refuse it as a phrase, and CheckPathName puts that phrase into the error; an empty phrase means
 * the text is accepted.
 */
#include "common/path_name.h"

#include <fmt/core.h>

#include "common/text.h"

namespace tolvane {
namespace {

std::string_view Flaw(std::string_view text) {
  if (text.empty()) return "is empty";
  if (text == ".") return "names the folder itself";
  // Two dots are refused anywhere, so "1..2" fails as ".." does.
  if (text.find("..") != std::string_view::npos) return "holds \"..\"";
  for (unsigned char c : text) {
    if (c == '/' || c == '\\') return "holds a path separator";
    if (c == ':') return "holds a drive colon";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  return {};
}

}  // namespace

Status CheckPathName(std::string_view what, std::string_view text) {
  std::string_view flaw = Flaw(text);
  if (flaw.empty()) return {};
  return Fail(fmt::format("invalid {} {}: {}", what, Quote(text), flaw));
}

}  // namespace tolvane
