/*
 * Holds the parts of the HTTP client that do not depend on the transport: the extra authority
 * file, status phrases, header lookup and the preset for file downloads. The authority path is the
 * one piece of shared state. SetExtraCaFile writes it and a transport reads it through
 * ExtraCaFile, both under one mutex, so a request sees either the old path or the new one whole.
 */
#include "common/http_client.h"

#include <fmt/core.h>

#include <mutex>

#include "common/http_transfer.h"
#include "common/text.h"

// What every transport of Send shares; the transports themselves are
// http_client_curl.cpp (Linux) and http_client_winhttp.cpp (Windows).
namespace net {
namespace {

// Function-local statics are built on first use, so a call made during another file's static
// initialization still finds them ready.
std::mutex& CaMutex() {
  static std::mutex m;
  return m;
}
std::string& CaFile() {
  static std::string path;
  return path;
}

}  // namespace

bool IsUnreachable(const tolvane::Error& error) { return error.Find<UnreachableError>() != nullptr; }

void SetExtraCaFile(std::string path) {
  std::lock_guard lock(CaMutex());
  CaFile() = std::move(path);
}

// Returns a copy made under the lock; a reference could change under a request while another
// thread sets a new path.
std::string transfer::ExtraCaFile() {
  std::lock_guard lock(CaMutex());
  return CaFile();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // The empty text makes Status print the bare number.
    default:
      return "";
  }
}

std::string HttpResponse::Status() const {
  // The peer's own phrase goes first. Status 404 without one gives "404 Not Found"; 599 without
  // one gives just "599".
  std::string_view phrase = reason.empty() ? StatusText(status) : std::string_view(reason);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// For a header sent several times, such as Set-Cookie, walk headers instead: the later values are
// not seen here.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (tolvane::EqualAsciiCaseless(key, name)) return value;
  }
  return std::nullopt;
}

HttpRequest FileDownload(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.protocols = "https";
  request.max_redirects = 10;
  request.connect_timeout = std::chrono::milliseconds{30'000};
  request.timeout = std::chrono::milliseconds{0};
  request.low_speed_bytes = 1024;
  request.low_speed_time = std::chrono::seconds{60};
  return request;
}

}  // namespace net
