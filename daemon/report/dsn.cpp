/*
 * Turns the text of a DSN into its checked parts and builds from them the URL and the
 * authentication header of a delivery. ParseDsn cuts the text from left to right, at "://", '@',
 * the first '/' and the last '/', and returns at the first part that does not hold. EnvelopeUrl
 * and AuthHeader join the stored parts without escaping, so they rely on the checks made during
 * parsing.
 */
#include "daemon/report/dsn.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "daemon/settings.h"

namespace report {
namespace {

std::unexpected<tolvane::Error> Invalid(std::string_view reason) {
  return tolvane::Fail(fmt::format("invalid DSN: {}", reason));
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

tolvane::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Invalid("no scheme");
  std::string scheme(text.substr(0, sep));
  // Lower case lets "HTTPS" pass and keeps the exact comparisons with "http" and "https", here and
  // at delivery, valid.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" && scheme != "http") return Invalid("scheme must be https");
  dsn.scheme = scheme;

  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return Invalid("unexpected query");
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return Invalid("no public key");
  std::string_view user = rest.substr(0, at);
  // A secret after ':' is an old form; only the public key is used.
  dsn.public_key = std::string(user.substr(0, user.find(':')));
  if (dsn.public_key.empty()) return Invalid("no public key");
  // The key goes unquoted into a comma-separated header value, so letters and digits alone are let
  // through. A '/' before the '@' also ends here.
  if (!std::all_of(dsn.public_key.begin(), dsn.public_key.end(),
                   [](unsigned char c) { return std::isalnum(c); })) {
    return Invalid("malformed public key");
  }
  rest = rest.substr(at + 1);

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Invalid("no project");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("malformed host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Invalid("malformed host");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return Invalid("no host");
  if (host.find_first_of(" \t\r\n@/\\") != std::string_view::npos) return Invalid("malformed host");
  dsn.host = std::string(host);
  // "host:" leaves the port empty just as "host" does; the trailing colon tells them apart and
  // sends the former to the error. Port 0 is refused, which keeps 0 free to mean that none was
  // given.
  if (!port.empty() || authority.ends_with(':')) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!AllDigits(port) || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return Invalid("malformed port");
    }
    dsn.port = value;
  }
  // Reports carry crash details: they travel in plain text only to a
  // collector on this machine.
  if (dsn.scheme == "http" && !tolvane::IsLoopbackHost(dsn.host)) {
    return Invalid("scheme must be https");
  }

  // The path begins with '/', so rfind finds one: "/pre/42" gives prefix "/pre" and project "42",
  // "/42" an empty prefix. "/42/" leaves no project and is refused.
  size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!AllDigits(project)) return Invalid("malformed project");
  dsn.project_id = std::string(project);
  std::string_view prefix = path.substr(0, last);
  if (prefix.find("..") != std::string_view::npos ||
      prefix.find_first_of(" \t\r\n\\") != std::string_view::npos) {
    return Invalid("malformed path");
  }
  dsn.path = std::string(prefix);
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += fmt::format(":{}", port);
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client,
                     public_key);
}

}  // namespace report
