#pragma once

#include <optional>
#include <string_view>

#include "daemon/web/http.h"

namespace web {

// The port the web interface is served from; only its loopback origins may
// call the local API from a browser.
inline constexpr int kUiPort = 8080;

// A Host header naming this machine by a loopback name: "localhost",
// "127.0.0.1" or "[::1]", with or without ":port". Anything else (a DNS name
// that merely resolves to 127.0.0.1 included) is refused, so that a web page
// cannot reach the local API through DNS rebinding.
bool IsLoopbackHostHeader(std::string_view host);

// "http://localhost:8080", "http://127.0.0.1:8080" or "http://[::1]:8080".
bool IsAllowedOrigin(std::string_view origin);

// The answer for a request that must not reach the routes: 403 when its Host
// is missing or not a loopback name, or when it carries an Origin other than
// the allowed ones (a page of another site posting to the local API).
std::optional<Response> RefuseForeign(const Request& request);

// Sets the CORS answer headers for the request's origin: a request from an
// allowed origin gets "Access-Control-Allow-Origin" with that origin (and
// "Vary: Origin"); any other answer loses every "Access-Control-Allow-*"
// header a handler may have set, "*" included.
void ApplyCors(const Request& request, Response& response);

}  // namespace web
