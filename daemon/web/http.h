#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Orders header names without regard to case, as HTTP compares them.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// The first value of header `name`, if present.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);
// Replaces every value of header `name` by `value`.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct Request {
  std::string method;  // upper case as sent: "GET", "PATCH", ...
  std::string path;    // decoded, without the query
  std::string query;   // raw text after '?', may be empty
  Headers headers;
  std::string body;
  // Values of the route's "{name}" segments, and of a final "*" under the
  // name "*" (the rest of the path, without a leading '/').
  std::map<std::string, std::string, std::less<>> path_params;

  std::string PathValue(std::string_view name) const;
  std::optional<std::string> Header(std::string_view name) const {
    return HeaderValue(headers, name);
  }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void SetHeader(std::string_view name, std::string value) {
    web::SetHeader(headers, name, std::move(value));
  }
  std::optional<std::string> Header(std::string_view name) const {
    return HeaderValue(headers, name);
  }
};

// Answers one request. A handler runs on a request thread of its own.
using Handler = std::function<Response(const Request&)>;

// A plain-text answer: `status`, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `text` followed by a newline.
Response TextResponse(int status, std::string_view text);

}  // namespace web
