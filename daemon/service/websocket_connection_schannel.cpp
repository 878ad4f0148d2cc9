// The service websocket on Windows: the protocol's framing of our own over
// a TCP connection with the system's TLS (Schannel), through the proxy the
// system names for it. WinHTTP's websocket would spare the framing and the
// proxy, but it cannot send a ping, and the pinger's ping with its pong
// time-out is how a dead connection is found.
#include <fmt/core.h>

#include "common/windows_tls.h"
// clang-format off
#include <bcrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "common/digest.h"
#include "common/text.h"
#include "daemon/service/websocket_connection.h"
#include "daemon/service/websocket_endpoint.h"

namespace service {
namespace {

using net::windows::Authorities;
using net::windows::Clock;
using net::windows::kNoDeadline;
using net::windows::SecureSocket;
using tolvane::Error;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;
using websocket_endpoint::ChooseProxy;
using websocket_endpoint::Endpoint;
using websocket_endpoint::ParseEndpoint;
using websocket_endpoint::Proxy;
using websocket_endpoint::TunnelRequest;

// A close reason is limited to 123 bytes by the protocol.
constexpr size_t kMaxCloseReason = 123;
// Joined to the client's key, the digest of which the server answers with.
constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// An upgrade answer's head longer than this is refused.
constexpr size_t kMaxHeadBytes = 16384;
// The status a pinger's close carries: the connection failed inside.
constexpr uint16_t kInternalError = 1011;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kTextFrame = 0x1,
  kBinaryFrame = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return bytes;
}

// One whole frame from the client: final, masked with fresh bytes.
std::string Frame(Opcode opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  std::string mask = RandomBytes(4);
  frame += mask;
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The status and header lines of an upgrade answer.
struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (tolvane::EqualAsciiCaseless(key, name)) return value;
    }
    return std::nullopt;
  }
};

Result<Head> ParseHead(std::string_view text) {
  Head head;
  size_t end = text.find("\r\n");
  std::string_view status_line = text.substr(0, end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Fail("the answer is not HTTP");
  }
  for (char digit : status_line.substr(9, 3)) {
    if (digit < '0' || digit > '9') return Fail("the answer has no status");
    head.status = head.status * 10 + (digit - '0');
  }
  while (end != std::string_view::npos && end + 2 < text.size()) {
    size_t start = end + 2;
    end = text.find("\r\n", start);
    std::string_view line = text.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(tolvane::TrimBlanks(line.substr(0, colon))),
                              std::string(tolvane::TrimBlanks(line.substr(colon + 1))));
  }
  return head;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (tolvane::EqualAsciiCaseless(tolvane::TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Frees what WinHTTP's proxy queries hand over.
void FreeText(wchar_t* text) {
  if (text != nullptr) GlobalFree(text);
}

std::string Text(const wchar_t* text) {
  return text == nullptr ? std::string() : net::windows::Narrow(text);
}

// The proxy the system names for the endpoint, in the order WinHTTP's
// automatic proxy takes them for the HTTPS calls: the user's settings
// (automatic detection, a configuration script, then the proxy set by
// hand), then the machine's WinHTTP setting. None: directly.
std::optional<Proxy> SystemProxy(const Endpoint& endpoint) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  bool have_user = WinHttpGetIEProxyConfigForCurrentUser(&user);
  std::optional<Proxy> chosen;
  bool decided = false;
  if (have_user && (user.fAutoDetect || user.lpszAutoConfigUrl != nullptr)) {
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session != nullptr) {
      // A configuration script that does not come holds up no dial for long.
      WinHttpSetTimeouts(session, 10'000, 10'000, 10'000, 10'000);
      WINHTTP_AUTOPROXY_OPTIONS automatic{};
      if (user.fAutoDetect) {
        automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (user.lpszAutoConfigUrl != nullptr) {
        automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
      }
      automatic.fAutoLogonIfChallenged = TRUE;
      std::wstring url = net::windows::Widen((endpoint.tls ? "https://" : "http://") +
                                             endpoint.host_header + endpoint.target);
      WINHTTP_PROXY_INFO found{};
      // A discovery that finds nothing falls to the settings below, as
      // WinHTTP's does.
      if (WinHttpGetProxyForUrl(session, url.c_str(), &automatic, &found)) {
        decided = true;
        if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
          chosen = ChooseProxy(Text(found.lpszProxy), Text(found.lpszProxyBypass), endpoint.tls,
                               endpoint.host);
        }
        FreeText(found.lpszProxy);
        FreeText(found.lpszProxyBypass);
      }
      WinHttpCloseHandle(session);
    }
  }
  if (!decided && have_user && user.lpszProxy != nullptr) {
    decided = true;
    chosen = ChooseProxy(Text(user.lpszProxy), Text(user.lpszProxyBypass), endpoint.tls,
                         endpoint.host);
  }
  if (have_user) {
    FreeText(user.lpszAutoConfigUrl);
    FreeText(user.lpszProxy);
    FreeText(user.lpszProxyBypass);
  }
  if (decided) return chosen;
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      chosen = ChooseProxy(Text(machine.lpszProxy), Text(machine.lpszProxyBypass), endpoint.tls,
                           endpoint.host);
    }
    FreeText(machine.lpszProxy);
    FreeText(machine.lpszProxyBypass);
  }
  return chosen;
}

class Connection final : public WebsocketConnection {
 public:
  ~Connection() override {
    {
      std::lock_guard lock(ping_mutex_);
      stopping_ = true;
    }
    ping_changed_.notify_all();
    socket_.Abort();
    if (pinger_.joinable()) pinger_.join();
  }

  Status Open(const WebsocketDialOptions& options, const Endpoint& endpoint,
              const Authorities* extra) {
    handshake_timeout_ = options.handshake_timeout;
    read_limit_ = options.read_limit;
    auto failed = [&](const Error& error) -> Status {
      if (socket_.Aborted()) return Fail("failed to open websocket: cancelled");
      return Fail("failed to open websocket: " + error.Message());
    };
    auto found = FindProxy(endpoint);
    if (!found) return failed(Error("cancelled"));
    const std::optional<Proxy>& proxy = *found;
    Clock::time_point deadline = Clock::now() + options.handshake_timeout;
    if (proxy) {
      if (Status s = socket_.Connect(proxy->host, proxy->port, deadline); !s) {
        return failed(
            Error(fmt::format("proxy {}:{}: {}", proxy->host, proxy->port, s.error().Message())));
      }
      if (Status s = Tunnel(endpoint, deadline); !s) return failed(s.error());
    } else if (Status s = socket_.Connect(endpoint.host, endpoint.port, deadline); !s) {
      return failed(s.error());
    }
    if (endpoint.tls) {
      if (Status s = socket_.StartTls(endpoint.host, extra, deadline); !s) return failed(s.error());
    }
    if (Status s = Upgrade(options, endpoint, deadline); !s) return failed(s.error());
    return {};
  }

  Result<WebsocketMessage> Read() override {
    auto message = ReadMessage();
    if (message) return message;
    if (auto failure = PingFailure()) return Fail(*failure);
    if (socket_.Aborted()) return Fail("failed to read message: connection aborted");
    return Fail("failed to read message: " + message.error().Message());
  }

  Status WriteText(std::string text) override {
    if (socket_.Aborted()) return Fail("failed to write message: connection aborted");
    if (Status s = socket_.Write(Frame(kTextFrame, text), kNoDeadline); !s) {
      return Fail("failed to write message: " + s.error().Message());
    }
    return {};
  }

  void StartPinger(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) override {
    if (pinger_.joinable()) return;
    pinger_ = std::thread([this, interval, timeout] { Ping(interval, timeout); });
  }

  void Abort() override {
    {
      std::lock_guard lock(ping_mutex_);
      stopping_ = true;
    }
    ping_changed_.notify_all();
    socket_.Abort();
  }

 private:
  // The system's proxy for the endpoint, looked for on a thread of its own:
  // a configuration script can take seconds to come (the system's limits
  // bound it), and a stop ends the dial at once, leaving the search to end
  // on its own. None inside: the dial was aborted.
  std::optional<std::optional<Proxy>> FindProxy(const Endpoint& endpoint) {
    struct Search {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::optional<Proxy>> result;
    };
    auto search = std::make_shared<Search>();
    std::thread([search, endpoint] {
      std::optional<Proxy> proxy = SystemProxy(endpoint);
      std::lock_guard lock(search->mutex);
      search->result = std::move(proxy);
      search->done.notify_all();
    }).detach();
    std::unique_lock lock(search->mutex);
    while (!search->result) {
      if (socket_.Aborted()) return std::nullopt;
      // Abort cannot wake this wait; a short one notices it soon enough.
      search->done.wait_for(lock, std::chrono::milliseconds(20));
    }
    return search->result;
  }

  // Asks the proxy for a tunnel to the endpoint; on its 200 the connection
  // goes on as if it were made directly.
  Status Tunnel(const Endpoint& endpoint, Clock::time_point deadline) {
    if (Status s = socket_.Write(TunnelRequest(endpoint), deadline); !s) {
      return Fail("proxy: " + s.error().Message());
    }
    auto head = ReceiveHead(deadline);
    if (!head) return Fail("proxy: " + head.error().Message());
    if (head->status != 200) {
      return Fail(fmt::format("the proxy answered the tunnel with {}", head->status));
    }
    // The peer speaks only after the client: bytes before that are not its.
    if (!received_.empty()) return Fail("proxy: bytes after the tunnel's answer");
    return {};
  }

  // The status and header lines of an HTTP answer; what follows them stays
  // in received_.
  Result<Head> ReceiveHead(Clock::time_point deadline) {
    size_t head_end;
    while ((head_end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (received_.size() > kMaxHeadBytes) return Fail("the answer's head is too long");
      if (Status s = ReceiveSome(deadline); !s) return std::unexpected(s.error());
    }
    auto head = ParseHead(std::string_view(received_).substr(0, head_end + 2));
    received_.erase(0, head_end + 4);
    return head;
  }

  // The opening handshake: the upgrade request with the caller's headers
  // over ours (a caller's header of the same name replaces ours), and the
  // server's agreement to it.
  Status Upgrade(const WebsocketDialOptions& options, const Endpoint& endpoint,
                 Clock::time_point deadline) {
    std::string key = tolvane::Base64Encode(RandomBytes(16));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Host", endpoint.host_header}, {"Upgrade", "websocket"},        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", key},     {"Sec-WebSocket-Version", "13"},
    };
    for (const auto& [name, value] : options.headers) {
      auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& field) {
        return tolvane::EqualAsciiCaseless(field.first, name);
      });
      if (same != fields.end()) {
        same->second = value;
      } else {
        fields.emplace_back(name, value);
      }
    }
    std::string request = "GET " + endpoint.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) {
      if (tolvane::EqualAsciiCaseless(name, "Sec-WebSocket-Key")) key = value;
      request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    if (Status s = socket_.Write(request, deadline); !s) {
      return Fail("handshake: " + s.error().Message());
    }

    auto head = ReceiveHead(deadline);
    if (!head) return Fail("handshake: " + head.error().Message());
    if (head->status != 101) {
      return Fail(fmt::format("the service answered the upgrade with {}", head->status));
    }
    std::string accept = tolvane::Base64Encode(tolvane::Sha1(key + std::string(kAcceptSuffix)));
    if (!tolvane::EqualAsciiCaseless(head->Header("Upgrade").value_or(""), "websocket") ||
        !HasToken(head->Header("Connection").value_or(""), "upgrade") ||
        head->Header("Sec-WebSocket-Accept") != accept) {
      return Fail("handshake: the server did not agree to the upgrade");
    }
    return {};
  }

  // More bytes from the peer into received_.
  Status ReceiveSome(Clock::time_point deadline) {
    char buffer[16384];
    auto got = socket_.Read(buffer, sizeof buffer, deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return Fail("the service ended the connection");
    received_.append(buffer, *got);
    return {};
  }

  // The next `count` bytes from the peer.
  Result<std::string> Take(size_t count) {
    while (received_.size() < count) {
      if (Status s = ReceiveSome(kNoDeadline); !s) return std::unexpected(s.error());
    }
    std::string bytes = received_.substr(0, count);
    received_.erase(0, count);
    return bytes;
  }

  // Frames until a whole message has come; control frames are answered
  // (a ping), noted (a pong) or end the connection (a close) on the way.
  // A message over the limit fails as soon as its size shows it, without
  // being read.
  Result<WebsocketMessage> ReadMessage() {
    WebsocketMessage message;
    bool started = false;
    for (;;) {
      auto start = Take(2);
      if (!start) return std::unexpected(start.error());
      bool final = ((*start)[0] & 0x80) != 0;
      auto opcode = static_cast<Opcode>((*start)[0] & 0x0F);
      bool masked = ((*start)[1] & 0x80) != 0;
      uint64_t size = (*start)[1] & 0x7F;
      if (size >= 126) {
        auto extended = Take(size == 126 ? 2 : 8);
        if (!extended) return std::unexpected(extended.error());
        size = 0;
        for (char byte : *extended) size = (size << 8) | static_cast<unsigned char>(byte);
      }
      if (masked || ((*start)[0] & 0x70) != 0) {
        return Fail("the service broke the protocol (a masked frame or unknown extension)");
      }

      if (opcode >= kClose) {
        if (!final || size > 125) return Fail("the service broke the protocol (a control frame)");
        auto payload = Take(size);
        if (!payload) return std::unexpected(payload.error());
        if (opcode == kPing) {
          if (Status s = socket_.Write(Frame(kPong, *payload), kNoDeadline); !s) {
            return std::unexpected(s.error());
          }
        } else if (opcode == kPong) {
          Ponged();
        } else if (opcode == kClose) {
          return Closed(*payload);
        } else {
          return Fail("the service broke the protocol (an unknown control frame)");
        }
        continue;
      }

      if ((opcode == kContinuation) != started ||
          (opcode != kContinuation && opcode != kTextFrame && opcode != kBinaryFrame)) {
        return Fail("the service broke the protocol (a data frame out of order)");
      }
      if (!started) {
        started = true;
        message.kind = opcode == kTextFrame ? MessageKind::kText : MessageKind::kBinary;
      }
      if (size > read_limit_ - message.data.size()) {
        return Fail(fmt::format("message longer than {} bytes", read_limit_));
      }
      auto payload = Take(size);
      if (!payload) return std::unexpected(payload.error());
      message.data += *payload;
      if (final) return message;
    }
  }

  // The service's close: answered with its status, then the connection is
  // over.
  Result<WebsocketMessage> Closed(const std::string& payload) {
    int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                         static_cast<unsigned char>(payload[1])
                                   : 1005;
    std::string reason = payload.size() > 2 ? payload.substr(2) : "";
    (void)socket_.Write(Frame(kClose, payload.substr(0, 2)), Clock::now() + handshake_timeout_);
    socket_.ShutdownSend();
    return Fail(reason.empty()
                    ? fmt::format("the service closed the connection ({})", code)
                    : fmt::format("the service closed the connection ({} {})", code, reason));
  }

  // The pinger, on its own thread.
  void Ping(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    std::unique_lock lock(ping_mutex_);
    for (;;) {
      if (ping_changed_.wait_for(lock, interval, [this] { return stopping_; })) return;
      awaiting_pong_ = true;
      Clock::time_point deadline = Clock::now() + timeout;
      lock.unlock();
      Status sent = socket_.Write(Frame(kPing, ""), deadline);
      lock.lock();
      if (stopping_) return;
      if (!sent) return ClosePinged(lock, "failed to ping: " + sent.error().Message());
      if (!ping_changed_.wait_until(lock, deadline,
                                    [this] { return stopping_ || !awaiting_pong_; })) {
        return ClosePinged(lock, "failed to ping: no pong within the time limit");
      }
      if (stopping_) return;
    }
  }

  void Ponged() {
    {
      std::lock_guard lock(ping_mutex_);
      awaiting_pong_ = false;
    }
    ping_changed_.notify_all();
  }

  // Closes the connection with 1011 and the failure's text, which ends the
  // pending read with that failure.
  void ClosePinged(std::unique_lock<std::mutex>& lock, std::string failure) {
    ping_failure_ = failure;
    lock.unlock();
    if (failure.size() > kMaxCloseReason) failure.resize(kMaxCloseReason);
    std::string payload;
    payload += static_cast<char>(kInternalError >> 8);
    payload += static_cast<char>(kInternalError & 0xFF);
    payload += failure;
    (void)socket_.Write(Frame(kClose, payload), Clock::now() + handshake_timeout_);
    socket_.ShutdownSend();
    socket_.Abort();
  }

  std::optional<std::string> PingFailure() {
    std::lock_guard lock(ping_mutex_);
    return ping_failure_;
  }

  SecureSocket socket_;
  std::chrono::milliseconds handshake_timeout_{0};
  size_t read_limit_ = 0;
  // The reader's: bytes received and not yet taken.
  std::string received_;

  std::mutex ping_mutex_;
  std::condition_variable ping_changed_;
  bool stopping_ = false;
  bool awaiting_pong_ = false;
  std::optional<std::string> ping_failure_;
  std::thread pinger_;
};

}  // namespace

Result<std::unique_ptr<WebsocketConnection>> WebsocketConnection::Dial(
    const WebsocketDialOptions& options, std::stop_token stop) {
  auto endpoint = ParseEndpoint(options.url, options.path);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::shared_ptr<const Authorities> extra;
  if (endpoint->tls && !options.extra_ca_file.empty()) {
    auto loaded = Authorities::Load(options.extra_ca_file);
    if (!loaded) {
      return Fail(fmt::format("failed to load the authorities of {}: {}", options.extra_ca_file,
                              loaded.error().Message()));
    }
    extra = *loaded;
  }
  auto connection = std::make_unique<Connection>();
  {
    Connection* opening = connection.get();
    std::stop_callback abort(stop, [opening] { opening->Abort(); });
    if (Status s = opening->Open(options, *endpoint, extra.get()); !s) {
      return std::unexpected(s.error());
    }
  }
  return connection;
}

}  // namespace service
