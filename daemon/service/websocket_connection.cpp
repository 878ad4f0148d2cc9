#include "daemon/service/websocket_connection.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "daemon/service/websocket_endpoint.h"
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
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Endpoint endpoint;
  if (scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "ws") {
    return Fail(fmt::format("websocket address {} is neither wss nor ws", url));
  }
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (authority.find('@') != std::string::npos || authority.empty()) {
    return Fail(fmt::format("websocket address {} has no plain host", url));
  }
  std::string port;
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

}  // namespace websocket_endpoint
}  // namespace service
