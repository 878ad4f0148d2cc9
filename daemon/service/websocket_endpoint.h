#pragma once

#include <string>

#include "common/error.h"

// What the transports of WebsocketConnection share (Beast over OpenSSL on
// Linux, our own framing over Schannel on Windows).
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

}  // namespace service::websocket_endpoint
