/*
 * Works out from text what a websocket dial needs to know, without opening a connection.
 * ParseEndpoint splits an allowed address into host, port, Host header and request target.
 * ChooseProxy takes that host with a proxy list and a bypass list, asks Bypassed first and lets
 * ProxyOf read the entry it picks. For a dial through a proxy, TunnelRequest turns the endpoint
 * into the request the proxy gets. No state is kept between calls.
 */
#include "daemon/service/websocket_connection.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "daemon/service/websocket_endpoint.h"
#include "common/text.h"
#include "daemon/settings.h"

namespace service {

std::string_view MessageKindName(MessageKind kind) {
  return kind == MessageKind::kText ? "MessageText" : "MessageBinary";
}

namespace websocket_endpoint {

using tolvane::Fail;
using tolvane::Result;

Result<Endpoint> ParseEndpoint(const std::string& url, const std::string& path) {
  if (!tolvane::IsAllowedServiceUrl(url)) {
    return Fail(fmt::format("websocket address {} is neither wss nor ws to a loopback host", url));
  }
  size_t sep = url.find("://");
  std::string scheme = url.substr(0, sep);
  // Lower case makes the tests below ignore case; the cast matters because tolower is undefined
  // for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Endpoint endpoint;
  if (scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "ws") {
    return Fail(fmt::format("websocket address {} is neither wss nor ws", url));
  }
  // For the rest "h:8443/api/" and the path "/v1", the host is h, the port 8443, the Host header
  // "h:8443" and the target "/api/v1".
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // Trailing slashes are dropped so that a path starting with '/' does not give a double one; a
  // bare "/" becomes empty.
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (authority.find('@') != std::string::npos || authority.empty()) {
    return Fail(fmt::format("websocket address {} has no plain host", url));
  }
  std::string port;
  // An IPv6 host loses its brackets here, as resolving needs the bare address; host_header below
  // keeps them.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    endpoint.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    size_t colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : port;
  endpoint.host_header = authority;
  endpoint.target = base + path;
  return endpoint;
}

namespace {

// The pieces of a list separated by any of `separators`, blank ones left
// out.
std::vector<std::string_view> Pieces(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> pieces;
  while (!list.empty()) {
    size_t end = list.find_first_of(separators);
    std::string_view piece = tolvane::TrimBlanks(list.substr(0, end));
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return pieces;
}

// `pattern` with '*' for any text (none included), without regard to case.
bool Matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // Each length the '*' could cover is tried, from none to the whole text: "*.corp" against
    // "a.corp" fails at skip 0 and matches at skip 1, where ".corp" is left.
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (Matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() &&
         std::tolower(static_cast<unsigned char>(pattern.front())) ==
             std::tolower(static_cast<unsigned char>(text.front())) &&
         Matches(pattern.substr(1), text.substr(1));
}

bool Bypassed(std::string_view bypass, std::string_view host) {
  for (std::string_view entry : Pieces(bypass, "; \t,")) {
    if (entry == "<local>") {
      // The colon test keeps IPv6 addresses, which usually have no dot either, from counting as
      // local names.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) {
        return true;
      }
      continue;
    }
    // A scheme or a port in an entry does not narrow it here.
    if (size_t sep = entry.find("://"); sep != std::string_view::npos) entry.remove_prefix(sep + 3);
    if (!entry.starts_with('[')) {
      // Only a lone colon starts a port: "h:8080" becomes "h", while a bare "::1" has several
      // colons and stays whole.
      if (size_t colon = entry.rfind(':');
          colon != std::string_view::npos && entry.find(':') == colon) {
        entry = entry.substr(0, colon);
      }
    } else if (size_t close = entry.find(']'); close != std::string_view::npos) {
      entry = entry.substr(1, close - 1);
    }
    if (Matches(entry, host)) return true;
  }
  return false;
}

// "host[:port]" (with an optional "http://" before it) as a proxy; none
// for another scheme, which would need more than a plain connection.
std::optional<Proxy> ProxyOf(std::string_view entry) {
  if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
    if (!tolvane::EqualAsciiCaseless(entry.substr(0, sep), "http")) return std::nullopt;
    entry.remove_prefix(sep + 3);
  }
  while (entry.ends_with('/')) entry.remove_suffix(1);
  Proxy proxy;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    proxy.host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') proxy.port = entry.substr(close + 2);
  } else {
    size_t colon = entry.find(':');
    proxy.host = entry.substr(0, colon);
    if (colon != std::string_view::npos) proxy.port = entry.substr(colon + 1);
  }
  if (proxy.host.empty()) return std::nullopt;
  if (proxy.port.empty()) proxy.port = "80";
  return proxy;
}

}  // namespace

// With tls, "http=a:1;https=b:2;c:3" gives host b and port 2; without the https entry it gives c
// and 3. The first entry of each sort wins, and entries for other schemes are passed over.
std::optional<Proxy> ChooseProxy(std::string_view proxies, std::string_view bypass, bool tls,
                                 std::string_view host) {
  if (Bypassed(bypass, host)) return std::nullopt;
  const std::string_view scheme = tls ? "https" : "http";
  std::optional<std::string_view> for_scheme;
  std::optional<std::string_view> for_all;
  for (std::string_view entry : Pieces(proxies, "; \t")) {
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!for_all) for_all = entry;
    } else if (tolvane::EqualAsciiCaseless(entry.substr(0, equals), scheme) && !for_scheme) {
      for_scheme = entry.substr(equals + 1);
    }
  }
  // An entry for the scheme decides alone: if ProxyOf cannot use it, the result is none and the
  // general entry is not tried.
  if (for_scheme) return ProxyOf(*for_scheme);
  if (for_all) return ProxyOf(*for_all);
  return std::nullopt;
}

std::string TunnelRequest(const Endpoint& endpoint) {
  // The host is held without brackets, so an IPv6 one gets them back: "::1" with port 443 becomes
  // "[::1]:443".
  std::string authority = endpoint.host.find(':') == std::string::npos
                              ? endpoint.host
                              : "[" + endpoint.host + "]";
  authority += ":" + endpoint.port;
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

}  // namespace websocket_endpoint
}  // namespace service
