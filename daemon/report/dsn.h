#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace report {

// Where and as whom reports are sent, read from a DSN of the form
// "https://<public key>@<host>[:port][/<path>]/<project>".
struct Dsn {
  std::string text;        // the DSN as given
  std::string scheme;      // "https", or "http" for a loopback host only
  std::string public_key;  // the part before '@' (and before ':' if any)
  std::string host;        // as written, brackets kept for IPv6
  int port = 0;            // 0: the scheme's default
  std::string path;        // "" or "/some/prefix", without trailing '/'
  std::string project_id;  // decimal digits

  // "<scheme>://<host>[:port]<path>/api/<project>/envelope/"
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header's value for a client named `client`.
  std::string AuthHeader(std::string_view client) const;
};

// Errors: "invalid DSN: <reason>".
tolvane::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace report
