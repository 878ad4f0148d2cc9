// Send over WinHTTP: the system's TLS, trust store and proxy settings.
// Redirects are followed here rather than by WinHTTP, so that every hop is
// held to the request's schemes and count, and the time-outs are kept here
// too, since WinHTTP knows a limit per step only.
#include "common/windows_tls.h"
// clang-format off
#include <winhttp.h>
// clang-format on

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/http_client.h"
#include "common/http_transfer.h"
#include "common/text.h"

namespace net {
namespace {

using tolvane::Result;
using tolvane::Status;
using windows::Authorities;
using windows::Clock;
using windows::kNoDeadline;
using windows::Narrow;
using windows::Widen;

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One session for the process: its connections are kept for later
// requests. No User-Agent of its own: a request sends the caller's.
HINTERNET Session() {
  static const HINTERNET session = [] {
    HINTERNET opened = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Before Windows 8.1 the automatic proxy is unknown; the configured
    // one is used then.
    if (opened == nullptr) {
      opened = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    }
    return opened;
  }();
  return session;
}

// What WinHTTP's error codes mean, in words.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was cut";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return fmt::format("TLS handshake failed or the server certificate was refused (error {})",
                         code);
    default:
      // Below WinHTTP's own codes: the system's (a socket's, say).
      if (code < WINHTTP_ERROR_BASE) return windows::SystemErrorText(code);
      return fmt::format("WinHTTP error {}", code);
  }
}

// The parts of an http(s) address.
struct Address {
  std::string scheme;  // lower case
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring target;  // path and query, as written
};

std::optional<Address> Parse(const std::string& url) {
  std::wstring wide = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  // An address with user information is not one the daemon sends to.
  if (parts.dwUserNameLength > 0 || parts.dwHostNameLength == 0) return std::nullopt;
  Address address;
  address.scheme = tolvane::AsciiLower(Narrow({parts.lpszScheme, parts.dwSchemeLength}));
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.target.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  address.target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (address.target.empty()) address.target = L"/";
  return address;
}

// Where a Location header leads from `base`.
std::string Resolve(const std::string& base, const std::string& location) {
  size_t scheme_end = location.find("://");
  if (scheme_end != std::string::npos && location.find('/') > scheme_end) return location;
  size_t base_scheme = base.find("://");
  if (location.starts_with("//")) return base.substr(0, base_scheme + 1) + location;
  size_t path_start = base.find('/', base_scheme + 3);
  std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// The time a step may take: the whole exchange's rest and, while a
// low-speed limit is kept, the rest of its window.
DWORD StepMilliseconds(Clock::time_point deadline, Clock::time_point window_end) {
  Clock::time_point until = std::min(deadline, window_end);
  if (until == kNoDeadline) return 0x7FFFFFFF;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 1, 0x7FFFFFFF));
}

// The extra authorities' check of the certificate on the connection that
// carries a request, made as WinHTTP is about to send it.
struct CertificateCheck {
  std::string host;
  const Authorities* extra = nullptr;
  std::optional<std::string> failure;
};

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<CertificateCheck*>(context);
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
      cert == nullptr) {
    check->failure = "the server sent no certificate";
    return;
  }
  Status verified = windows::VerifyServerCertificate(cert, check->host, check->extra);
  CertFreeCertificateContext(cert);
  if (!verified) check->failure = verified.error().Message();
}

// One request and its answer, hop by hop along the redirects.
class Exchange {
 public:
  explicit Exchange(const HttpRequest& request)
      : request_(request),
        transfer_(request),
        deadline_(request.timeout.count() > 0 ? Clock::now() + request.timeout : kNoDeadline) {}

  Result<HttpResponse> Run() {
    if (auto refused = transfer::Refusal(request_)) return Finish(std::move(refused));
    std::string url = request_.url;
    std::string method = request_.method;
    const std::optional<std::string>* body = &request_.body;
    const std::optional<std::string> no_body;
    std::vector<std::pair<std::string, std::string>> headers = request_.headers;
    for (int hop = 0;; ++hop) {
      auto address = Parse(url);
      if (!address)
        return Finish(hop == 0 ? "not an http address"
                               : "redirect to " + url + ", not an http address");
      if (!transfer::Allows(request_, address->scheme)) {
        return Finish(hop == 0 ? fmt::format("the scheme {} is not allowed", address->scheme)
                               : fmt::format("redirect to {}: the scheme {} is not allowed", url,
                                             address->scheme));
      }
      auto next = Hop(*address, method, headers, *body);
      if (!next) return Finish(next.error().Message());
      if (next->empty()) return Finish(std::nullopt);
      if (hop + 1 > request_.max_redirects) {
        return Finish(fmt::format("Maximum ({}) redirects followed", request_.max_redirects));
      }
      std::string target = Resolve(url, *next);
      auto target_address = Parse(target);
      // The credentials of one host do not go to another.
      if (target_address && target_address->host != address->host) {
        std::erase_if(headers, [](const auto& header) {
          return tolvane::EqualAsciiCaseless(header.first, "Authorization") ||
                 tolvane::EqualAsciiCaseless(header.first, "Cookie");
        });
      }
      // As browsers do: after 303, and after 301 or 302 to a POST, the
      // next request is a GET without the body.
      if (status_ == 303 || ((status_ == 301 || status_ == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body = &no_body;
      }
      url = std::move(target);
    }
  }

 private:
  Result<HttpResponse> Finish(std::optional<std::string> failure) {
    return transfer_.Finish(status_, std::move(failure));
  }

  // One request to `address`. The Location to follow when the answer is a
  // redirect that the request follows; else an empty text, once the
  // answer has been taken whole.
  Result<std::string> Hop(const Address& address, const std::string& method,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::optional<std::string>& body) {
    bool secure = address.scheme == "https";
    std::shared_ptr<const Authorities> extra;
    CertificateCheck check;
    check.host = Narrow(address.host);
    if (secure) {
      std::string ca_file = transfer::ExtraCaFile();
      if (!ca_file.empty()) {
        auto loaded = Authorities::Load(ca_file);
        if (!loaded) {
          return tolvane::Fail(fmt::format("cannot load the authorities of {}: {}", ca_file,
                                           loaded.error().Message()));
        }
        extra = *loaded;
        check.extra = extra.get();
        // WinHTTP trusts the system's authorities alone. The server is
        // checked against the extra ones on a connection of our own
        // first, so that a wrong one gets no request, and the connection
        // that carries it is checked again as it goes out.
        if (Status s = Probe(address, extra.get()); !s) return std::unexpected(s.error());
      }
    }

    if (Session() == nullptr) return tolvane::Fail(windows::SystemErrorText(GetLastError()));
    Handle connection(WinHttpConnect(Session(), address.host.c_str(), address.port, 0));
    if (!connection) return tolvane::Fail(WinHttpErrorText(GetLastError()));
    Handle request(
        WinHttpOpenRequest(connection.get(), Widen(method).c_str(), address.target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (secure ? WINHTTP_FLAG_SECURE : 0)));
    if (!request) return tolvane::Fail(WinHttpErrorText(GetLastError()));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD disabled =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    if (extra) {
      // A connection that an extra authority let through is not kept for
      // later requests, which the system's authorities alone may have to
      // let through (WinHTTP keeps connections beyond a session, too).
      disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      WinHttpSetStatusCallback(request.get(), OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    }

    std::wstring lines;
    for (const auto& [name, value] : headers) lines += Widen(name + ": " + value + "\r\n");
    bool chunked = body.has_value() && request_.chunked && SendsChunkedBodies();
    if (chunked) lines += L"Transfer-Encoding: chunked\r\n";
    SetStepTimeouts(request.get(), kNoDeadline);

    DWORD_PTR context = extra ? reinterpret_cast<DWORD_PTR>(&check) : 0;
    BOOL sent;
    if (body && !chunked) {
      sent = WinHttpSendRequest(request.get(), lines.c_str(), static_cast<DWORD>(lines.size()),
                                const_cast<char*>(body->data()), static_cast<DWORD>(body->size()),
                                static_cast<DWORD>(body->size()), context);
    } else {
      sent = WinHttpSendRequest(request.get(), lines.c_str(), static_cast<DWORD>(lines.size()),
                                WINHTTP_NO_REQUEST_DATA, 0,
                                chunked ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : 0, context);
    }
    DWORD error = sent ? 0 : GetLastError();
    if (check.failure) return tolvane::Fail("TLS handshake: " + *check.failure);
    if (!sent) return tolvane::Fail(StepFailure(error));
    if (chunked) {
      std::string framed =
          body->empty() ? "" : fmt::format("{:x}\r\n", body->size()) + *body + "\r\n";
      framed += "0\r\n\r\n";
      DWORD written = 0;
      if (!WinHttpWriteData(request.get(), framed.data(), static_cast<DWORD>(framed.size()),
                            &written)) {
        return tolvane::Fail(StepFailure(GetLastError()));
      }
    }
    SetStepTimeouts(request.get(), LowSpeedWindowEnd());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
      return tolvane::Fail(StepFailure(GetLastError()));
    }

    DWORD size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return tolvane::Fail(StepFailure(GetLastError()));
    }
    std::string head = Narrow(std::wstring_view(raw.data(), size / sizeof(wchar_t)));
    for (size_t start = 0; start < head.size();) {
      size_t end = head.find("\r\n", start);
      if (end == start || end == std::string::npos) break;
      transfer_.AddHeadLine(std::string_view(head).substr(start, end - start));
      start = end + 2;
    }
    status_ = transfer_.Head().status;

    std::optional<std::string> location = transfer_.Head().Header("Location");
    bool redirect =
        status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
    if (redirect && location && request_.max_redirects > 0) return *location;

    if (method == "HEAD" || status_ == 204 || status_ == 304) return std::string();
    return ReadBody(request.get());
  }

  // A TLS connection of our own to the server, to check its certificate.
  Status Probe(const Address& address, const Authorities* extra) {
    windows::SecureSocket probe;
    Clock::time_point deadline = std::min(deadline_, Clock::now() + request_.connect_timeout);
    std::string host = Narrow(address.host);
    if (Status s = probe.Connect(host, std::to_string(address.port), deadline); !s) {
      return tolvane::Fail(fmt::format("could not connect to {} port {}: {}", host, address.port,
                                       s.error().Message()));
    }
    return probe.StartTls(host, extra, deadline);
  }

  Result<std::string> ReadBody(HINTERNET request) {
    int64_t total = 0;
    if (auto length = transfer_.Head().Header("Content-Length")) {
      total = std::strtoll(length->c_str(), nullptr, 10);
      if (request_.max_body_bytes && total > *request_.max_body_bytes) {
        transfer_.BodyOverLimit();
        return std::string();
      }
    }
    window_start_ = Clock::now();
    window_bytes_ = 0;
    std::string buffer(65536, '\0');
    for (;;) {
      SetStepTimeouts(request, LowSpeedWindowEnd());
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        return tolvane::Fail(StepFailure(GetLastError()));
      }
      if (got == 0) return std::string();
      if (!transfer_.AddBody(std::string_view(buffer.data(), got))) return std::string();
      if (request_.on_progress) request_.on_progress(total, transfer_.Received());
      if (Status s = CheckSpeed(got); !s) return std::unexpected(s.error());
    }
  }

  // The low-speed limit: each window must bring its share of bytes.
  Clock::time_point LowSpeedWindowEnd() const {
    if (request_.low_speed_bytes <= 0) return kNoDeadline;
    return window_start_ + request_.low_speed_time;
  }

  Status CheckSpeed(int64_t bytes) {
    window_bytes_ += bytes;
    if (request_.low_speed_bytes <= 0 || Clock::now() < LowSpeedWindowEnd()) return {};
    if (window_bytes_ < request_.low_speed_bytes * request_.low_speed_time.count()) {
      return tolvane::Fail(SlowFailure());
    }
    window_start_ = Clock::now();
    window_bytes_ = 0;
    return {};
  }

  std::string SlowFailure() const {
    return fmt::format("slower than {} bytes per second for {} seconds", request_.low_speed_bytes,
                       request_.low_speed_time.count());
  }

  // Each step may take what is left of the whole exchange and of the
  // low-speed window; the connection, its own limit.
  void SetStepTimeouts(HINTERNET request, Clock::time_point window_end) {
    int connect = static_cast<int>(StepMilliseconds(
        std::min(deadline_, Clock::now() + request_.connect_timeout), kNoDeadline));
    DWORD step = StepMilliseconds(deadline_, window_end);
    WinHttpSetTimeouts(request, connect, connect, static_cast<int>(step), static_cast<int>(step));
    // The wait for the answer's head has a limit of its own.
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &step, sizeof step);
  }

  // What a failed step means, after the time-outs above.
  std::string StepFailure(DWORD error) const {
    if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) {
      if (deadline_ != kNoDeadline && Clock::now() >= deadline_) {
        return fmt::format("timed out after {} milliseconds", request_.timeout.count());
      }
      if (request_.low_speed_bytes > 0 && Clock::now() >= LowSpeedWindowEnd()) {
        return SlowFailure();
      }
    }
    return WinHttpErrorText(error);
  }

  const HttpRequest& request_;
  transfer::Transfer transfer_;
  Clock::time_point deadline_;
  int status_ = 0;
  Clock::time_point window_start_ = Clock::now();
  int64_t window_bytes_ = 0;
};

}  // namespace

tolvane::Result<HttpResponse> Send(const HttpRequest& request) { return Exchange(request).Run(); }

// Wine's WinHTTP adds "Content-Length: 0" to every POST and PUT sent with
// WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, beside our "Transfer-Encoding:
// chunked", and servers refuse the pair. Under Wine the body, known whole
// here, goes with its length instead. Sending the length everywhere would
// be valid HTTP as well, but it would change what Windows itself sends (and
// part from what the Linux build sends) to work around one emulator's
// fault; the check is one export lookup, made once. WinHTTP's chunked path
// is therefore exercised on Windows only.
bool SendsChunkedBodies() { return !windows::UnderWine(); }

}  // namespace net
