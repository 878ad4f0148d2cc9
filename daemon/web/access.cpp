/*
 * Decides which requests may use the local API and which answers a browser may read. RefuseForeign
 * judges the Host and Origin headers before a route runs, and ApplyCors edits the headers of a
 * finished answer. Both rely on IsAllowedOrigin, so the origins let in are the same ones that get
 * CORS headers.
 */
#include "daemon/web/access.h"

#include <algorithm>
#include <cctype>
#include <fmt/core.h>
#include <vector>

namespace web {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Checks the form only: one to five digits, so "99999" passes and the empty port of "localhost:"
// does not.
bool IsPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is sought after the bracket: "[::1]:8080"
  // splits into "[::1]" and "8080". A bare "::1" takes the other branch and fails, since ":1" is
  // no port.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
      if (!IsPort(port)) return false;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
  return EqualsIgnoringCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool IsAllowedOrigin(std::string_view origin) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (EqualsIgnoringCase(origin, fmt::format("http://{}:{}", host, kUiPort))) return true;
  }
  return false;
}

std::optional<Response> RefuseForeign(const Request& request) {
  std::optional<std::string> host = request.Header("Host");
  if (!host || !IsLoopbackHostHeader(*host)) return TextResponse(403, "403 forbidden");
  // Goes through every Origin header, so a foreign one is not hidden behind an allowed one. A
  // request without any passes on its Host alone.
  auto [first, last] = request.headers.equal_range("Origin");
  for (auto it = first; it != last; ++it) {
    if (!IsAllowedOrigin(it->second)) return TextResponse(403, "403 forbidden");
  }
  return std::nullopt;
}

void ApplyCors(const Request& request, Response& response) {
  std::optional<std::string> origin = request.Header("Origin");
  if (origin && IsAllowedOrigin(*origin)) {
    // Handlers announce the methods and headers of a preflight; the origin
    // is decided here.
    response.SetHeader("Access-Control-Allow-Origin", *origin);
    // emplace does not overwrite a Vary header that a handler has already set.
    response.headers.emplace("Vary", "Origin");
    return;
  }
  constexpr std::string_view kPrefix = "Access-Control-Allow-";
  for (auto it = response.headers.begin(); it != response.headers.end();) {
    std::string_view name = it->first;
    bool cors = name.size() >= kPrefix.size() && EqualsIgnoringCase(name.substr(0, kPrefix.size()), kPrefix);
    // erase returns the iterator after the removed header; advancing the erased one would be
    // invalid.
    it = cors ? response.headers.erase(it) : std::next(it);
  }
}

}  // namespace web
