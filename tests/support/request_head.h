#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"

namespace testing_support {

// A request as the transports' tests compare it: the request line, the
// header lines as sent, then the body's framing line, and the body. Each
// transport places framing where it likes (WinHTTP right after Host) and
// WinHTTP adds "Connection: Keep-Alive", which says nothing about the
// request: the framing line moves to the end of the head, and the
// Connection line goes.
inline std::string ComparableRequest(std::string_view text) {
  size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::string(text);
  std::string_view head = text.substr(0, head_end + 2);
  std::string kept;
  std::string framing;
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find("\r\n", start) + 2;
    std::string_view line = head.substr(start, end - start);
    start = end;
    if (line.starts_with("Connection: ")) continue;
    if (line.starts_with("Content-Length: ") || line.starts_with("Transfer-Encoding: ")) {
      framing += line;
    } else {
      kept += line;
    }
  }
  return kept + framing + std::string(text.substr(head_end + 2));
}

// The framing line of a body of `size` bytes that the request marked
// chunked: chunked where the transport sends it so (net::SendsChunkedBodies),
// else with its length.
inline std::string MarkedChunkedFraming(size_t size) {
  return net::SendsChunkedBodies() ? "Transfer-Encoding: chunked"
                                   : "Content-Length: " + std::to_string(size);
}

}  // namespace testing_support
