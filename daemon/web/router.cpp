/*
 * Parses patterns into typed segments, then routes requests by comparing those segments with the
 * split path. Registration rejects malformed and equivalent patterns, which lets Serve pick a
 * winner without depending on registration order. Serve redirects unclean paths first, scans every
 * route for the best match, and fills parameters only for the winner. Path segments are views into
 * a string that must outlive the matching.
 */
#include "daemon/web/router.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <set>

namespace web {
namespace {

bool IsMethodToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// "/" -> {""}, "/a/b" -> {"a", "b"}, "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  // Drops the leading '/', so callers must pass a non-empty path; Handle checks for the slash and
  // Serve passes a cleaned path.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// How well a route's method fits a request's: 0 not at all.
int MethodFit(std::string_view route_method, std::string_view request_method) {
  // The ranks only break ties between equally specific paths: exact method, then GET for HEAD,
  // then a route without a method.
  if (route_method == request_method) return 3;
  if (route_method == "GET" && request_method == "HEAD") return 2;
  if (route_method.empty()) return 1;
  return 0;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return CleanPath(fmt::format("/{}", path));
  std::vector<std::string_view> kept;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      // A ".." at the root is dropped, so the result never climbs above "/": "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned;
  for (std::string_view segment : kept) {
    cleaned += '/';
    cleaned += segment;
  }
  // A final "." or ".." names a folder and so counts as a trailing slash: "/a/b/.." gives "/a/".
  bool trailing = path.size() > 1 &&
                  (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/.."));
  // The root keeps no segments, so its single '/' is added here.
  if (cleaned.empty() || trailing) cleaned += '/';
  return cleaned;
}

tolvane::Status Router::Handle(std::string_view pattern, Handler handler) {
  auto invalid = [&](std::string_view why) {
    return tolvane::Fail(fmt::format("invalid pattern \"{}\": {}", pattern, why));
  };
  if (!handler) return invalid("no handler");
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view path = pattern;
  if (size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    if (!IsMethodToken(route.method)) return invalid("bad method");
  }
  if (!path.starts_with('/')) return invalid("path must begin with '/'");

  std::vector<std::string_view> parts = SplitPath(path);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == "*") {
      if (!last) return invalid("'*' must be the last segment");
      route.segments.push_back({SegmentKind::kWildcard, "*"});
    } else if (part.starts_with('{')) {
      // The size check refuses "{}", which would leave the parameter without a name.
      if (!part.ends_with('}') || part.size() < 3) return invalid("bad parameter");
      std::string name(part.substr(1, part.size() - 2));
      if (name.find_first_of("{}/*") != std::string::npos) return invalid("bad parameter");
      if (!names.insert(name).second) return invalid("parameter named twice");
      route.segments.push_back({SegmentKind::kParam, std::move(name)});
    } else {
      if (part.find_first_of("{}*") != std::string_view::npos) return invalid("bad segment");
      // An empty last segment is kept as a literal, so "/a/" matches only the path with the slash
      // and "/a" only the one without.
      if (part.empty() && !last) return invalid("empty segment");
      if (part == "." || part == "..") return invalid("unclean path");
      route.segments.push_back({SegmentKind::kLiteral, std::string(part)});
    }
  }

  for (const Route& other : routes_) {
    // Routes conflict only under the same method text, so "GET /a" and "/a" can coexist and
    // MethodFit chooses between them.
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = std::equal(
        other.segments.begin(), other.segments.end(), route.segments.begin(),
        [](const Segment& a, const Segment& b) {
          // Parameter names don't count: "/{id}" and "/{name}" match the same paths and therefore
          // conflict.
          return a.kind == b.kind && (a.kind != SegmentKind::kLiteral || a.text == b.text);
        });
    if (same) {
      return tolvane::Fail(
          fmt::format("pattern \"{}\" conflicts with \"{}\"", pattern, other.pattern));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

bool Router::Matches(const Route& route, const std::vector<std::string_view>& segments,
                     Request* filled) {
  const std::vector<Segment>& pattern = route.segments;
  bool wildcard = !pattern.empty() && pattern.back().kind == SegmentKind::kWildcard;
  size_t fixed = wildcard ? pattern.size() - 1 : pattern.size();
  if (wildcard ? segments.size() < pattern.size() : segments.size() != pattern.size()) return false;
  for (size_t i = 0; i < fixed; ++i) {
    const Segment& want = pattern[i];
    // A parameter refuses an empty segment, so "/devices/{id}" does not match "/devices/".
    if (want.kind == SegmentKind::kLiteral ? segments[i] != want.text : segments[i].empty()) {
      return false;
    }
  }
  // Filling waits until all segments have matched, so a failed match leaves the request untouched.
  if (filled != nullptr) {
    for (size_t i = 0; i < fixed; ++i) {
      if (pattern[i].kind == SegmentKind::kParam) {
        filled->path_params[pattern[i].text] = std::string(segments[i]);
      }
    }
    if (wildcard) {
      std::string rest;
      for (size_t i = fixed; i < segments.size(); ++i) {
        if (i > fixed) rest += '/';
        rest += segments[i];
      }
      filled->path_params["*"] = std::move(rest);
    }
  }
  return true;
}

Response Router::Serve(const Request& request) const {
  std::string path = request.path.empty() ? "/" : request.path;
  // This runs before any route is consulted, so an unclean path is redirected even when nothing
  // matches its clean form.
  if (std::string cleaned = CleanPath(path); cleaned != path) {
    Response redirect;
    redirect.status = 301;
    redirect.SetHeader("Location", request.query.empty() ? cleaned : cleaned + "?" + request.query);
    return redirect;
  }
  std::vector<std::string_view> segments = SplitPath(path);

  const Route* best = nullptr;
  int best_fit = 0;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!Matches(route, segments, nullptr)) continue;
    int fit = MethodFit(route.method, request.method);
    if (fit == 0) {
      // A route without a method fits every request with at least 1, so no empty name gets into
      // this set.
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr) {
      best = &route;
      best_fit = fit;
      continue;
    }
    // Leftmost differing segment decides; then the method.
    int verdict = 0;
    for (size_t i = 0; i < std::min(route.segments.size(), best->segments.size()); ++i) {
      // Comparing kinds is enough: both routes match this path, so literals at the same position
      // are equal. For "/a/b", the pattern "/a/{x}" beats "/{y}/b" because the first segment
      // decides.
      int a = static_cast<int>(route.segments[i].kind);
      int b = static_cast<int>(best->segments[i].kind);
      if (a != b) {
        verdict = a > b ? 1 : -1;
        break;
      }
    }
    // Equal kinds throughout mean equally specific paths, so the method rank decides. A full tie
    // would need two equivalent patterns, which Handle refuses.
    if (verdict > 0 || (verdict == 0 && fit > best_fit)) {
      best = &route;
      best_fit = fit;
    }
  }

  if (best == nullptr) {
    // An empty set means no path matched; otherwise the path exists under other methods and the
    // answer is 405.
    if (allowed.empty()) return TextResponse(404, "404 page not found");
    Response refused = TextResponse(405, "405 method not allowed");
    std::string allow;
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    refused.SetHeader("Allow", std::move(allow));
    return refused;
  }
  Request routed = request;
  routed.path = path;
  // Parameters already on the incoming request, such as those of an outer router, are dropped so
  // the handler sees only this route's.
  routed.path_params.clear();
  // The second pass repeats a match known to succeed, this time to store the parameters.
  Matches(*best, segments, &routed);
  return best->handler(routed);
}

Handler Router::AsHandler() const {
  // Copies of the returned handler share this one immutable snapshot; routes added to the router
  // afterwards are not seen by it.
  auto routes = std::make_shared<const Router>(*this);
  return [routes](const Request& request) { return routes->Serve(request); };
}

Handler PreflightHandler(std::string methods, std::string headers) {
  // The request is ignored, so the route pattern has to limit which methods and paths get this
  // answer.
  return [methods = std::move(methods), headers = std::move(headers)](const Request&) {
    Response response;
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Allow-Methods", methods);
    response.SetHeader("Access-Control-Allow-Headers", headers);
    return response;
  };
}

}  // namespace web
