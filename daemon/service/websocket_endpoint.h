#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// What the transports of WebsocketConnection share (Beast over OpenSSL on
// Linux, our own framing over Schannel on Windows, which takes the system's
// proxy as WinHTTP does for every other call).
namespace service::websocket_endpoint {

// Where a websocket address leads.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as written in the address, with the port
  std::string target;       // the address's path joined with the fixed path
};

// The endpoint of `url` + `path`: wss to any host, ws to a loopback host
// only, without user information.
tolvane::Result<Endpoint> ParseEndpoint(const std::string& url, const std::string& path);

// An HTTP proxy that opens tunnels (CONNECT).
struct Proxy {
  std::string host;  // without brackets
  std::string port;
};

// The proxy that a system's proxy setting gives for a connection to `host`
// (TLS or not): `proxies` is the setting's list ("host:port", or entries
// "https=host:port", "http=..." per scheme, separated by ';' or blanks; the
// entry for the connection's scheme first, else one for every scheme),
// `bypass` the hosts reached directly (separated by ';', ',' or blanks,
// '*' standing for any text, "<local>" for every name without a dot). None:
// the connection goes directly.
std::optional<Proxy> ChooseProxy(std::string_view proxies, std::string_view bypass, bool tls,
                                 std::string_view host);

// The request that opens a tunnel to the endpoint through a proxy.
std::string TunnelRequest(const Endpoint& endpoint);

}  // namespace service::websocket_endpoint
