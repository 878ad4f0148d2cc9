#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace net {

struct HttpResponse;

// One outgoing HTTP(S) request. Every caller of an outside party goes
// through Send, so TLS verification, time-outs and the allowed schemes are
// decided here once.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the Host line. Only these headers and Host
  // are sent: the transport adds no Accept or Expect header of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body; none for a request without one.
  std::optional<std::string> body;
  // Sends the body chunked, without a Content-Length header (where the
  // transport can: see SendsChunkedBodies).
  bool chunked = false;

  std::chrono::milliseconds connect_timeout{10'000};
  // Whole exchange, from connecting to the last body byte; 0: no limit
  // (then set a low-speed limit, so that a stalled peer still fails).
  std::chrono::milliseconds timeout{30'000};
  // Fails a transfer slower than low_speed_bytes per second for
  // low_speed_time; 0 bytes: no such limit.
  int64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{30};

  // Follows up to this many redirects; 0 answers a redirect as it is.
  int max_redirects = 0;
  // Schemes allowed for the request and for every redirect: "https" only,
  // or "http,https" for a caller that has already checked the address
  // (plain http only to loopback, by the settings' rule).
  std::string protocols = "https";

  // Fails the transfer once the body grows beyond this many bytes.
  std::optional<int64_t> max_body_bytes;
  // When set, body bytes go here instead of into HttpResponse::body; a
  // false return ends the transfer with an error.
  std::function<bool(std::string_view)> on_data;
  // Called as body bytes arrive: the announced length (0 when unknown) and
  // the bytes received so far.
  std::function<void(int64_t total, int64_t received)> on_progress;
  // Called once with the status and headers of the final answer, before its
  // first body byte reaches on_data (or at the end, for an answer without
  // a body). A false return ends the transfer there: Send then answers with
  // that head and no body, without an error.
  std::function<bool(const HttpResponse& head)> on_head;
};

struct HttpResponse {
  int status = 0;
  // The reason phrase of the status line ("Not Found"); may be empty.
  std::string reason;
  // Header lines of the final answer, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // "404 Not Found": the code and, when the peer sent one, its reason
  // phrase; a missing phrase is taken from the standard list.
  std::string Status() const;
  // The first value of header `name` (compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

// A GET of a file from a release host (a miner archive, the installer):
// https only, also for every redirect, which it follows (up to 10). It has
// no overall time limit, since a large file on a slow line takes long, but
// a peer that stops sending (under 1 KiB/s for a minute) or that cannot be
// reached in 30 seconds fails it.
HttpRequest FileDownload(std::string url);

// Sends one request and waits for the whole answer. Any status is a
// success here; a transport failure (name lookup, refused or stalled
// connection, TLS verification, time-out, a scheme that is not allowed, a
// body over its limit) is an error whose text names what failed.
tolvane::Result<HttpResponse> Send(const HttpRequest& request);

// The kind of a Send failure in which the peer gave no answer: it could
// not be reached or verified (name lookup, connection, TLS), it stopped
// answering (time-out, a cut connection), or the address is not allowed.
// A peer that answered, with any status or an oversized body, is not.
struct UnreachableError : tolvane::ErrorKind {};

// Whether `error`, or an error it wraps, is such a failure.
bool IsUnreachable(const tolvane::Error& error);

// A certificate authority file (PEM) trusted in addition to the system's,
// for every later request; empty: the system's alone. Tests point this at
// their own authority.
void SetExtraCaFile(std::string path);

// Whether a body marked `chunked` goes out chunked. It does everywhere but
// under Wine, whose WinHTTP declares "Content-Length: 0" beside a chunked
// body, which servers refuse: there the body goes with its length.
bool SendsChunkedBodies();

// The standard reason phrase of an HTTP status code; empty for an unknown one.
std::string_view StatusText(int status);

}  // namespace net
