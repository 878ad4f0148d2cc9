/*
 * Looks up and replaces headers, reads route parameters, and builds plain-text answers. Requests
 * and responses share the same case-blind multimap.
 */
#include "daemon/web/http.h"

#include <algorithm>
#include <cctype>

namespace web {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower is undefined for a negative char, so bytes above 127 go through unsigned char
    // first.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  auto [first, last] = headers.equal_range(name);
  // Erasing first matters: emplace on a multimap adds beside existing entries, whatever their
  // case.
  headers.erase(first, last);
  headers.emplace(std::string(name), std::move(value));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_params.find(name);
  // A missing parameter and a "*" that matched nothing both read as an empty string.
  return it == path_params.end() ? std::string() : it->second;
}

Response TextResponse(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(text);
  response.body += '\n';
  return response;
}

}  // namespace web
