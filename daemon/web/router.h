#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/web/http.h"

namespace web {

// Method-and-path routing.
//
// A pattern is an optional method and a blank, then a path: "GET /version",
// "PATCH /devices/{id}/configuration", "/*". Path segments are literal text,
// "{name}" (exactly one non-empty segment, read back with PathValue), or a
// final "*" (everything after its '/', possibly nothing). "/" alone matches
// only the root path; "/*" matches every path. A pattern without a method
// answers every method; one with GET also answers HEAD (the server then
// sends no body).
//
// A request goes to the most specific pattern that matches both its method
// and its path: segments compare from the left, literal before "{name}"
// before "*"; at equal paths, the pattern that names the request's method
// wins over GET answering HEAD, which wins over a pattern without method.
// A path that no pattern matches gets 404 "404 page not found"; a path that
// only patterns of other methods match gets 405 with an "Allow" header. A
// path that is not clean ("//", ".", ".." segments) is redirected (301) to
// its clean form.
class Router {
 public:
  // Fails for a malformed pattern, and for one that matches exactly what an
  // earlier one matches.
  tolvane::Status Handle(std::string_view pattern, Handler handler);

  Response Serve(const Request& request) const;

  // A handler over a copy of the routes as they are now.
  Handler AsHandler() const;

  bool Empty() const { return routes_.empty(); }

 private:
  enum class SegmentKind { kWildcard = 1, kParam = 2, kLiteral = 3 };
  struct Segment {
    SegmentKind kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segments;
    Handler handler;
  };

  static bool Matches(const Route& route, const std::vector<std::string_view>& segments,
                      Request* filled);

  std::vector<Route> routes_;
};

// Go's path cleaning for a request path: one leading '/', no empty, "." or
// ".." segments, a trailing '/' kept.
std::string CleanPath(std::string_view path);

// Answers a CORS preflight: 200 with no body, "Access-Control-Allow-Methods"
// = `methods` and "Access-Control-Allow-Headers" = `headers`. The server
// decides which origin, if any, is allowed.
Handler PreflightHandler(std::string methods, std::string headers);

}  // namespace web
