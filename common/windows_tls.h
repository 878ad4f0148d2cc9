#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

// The system's TLS for the Windows transports: the check of a server's
// certificate against the system's authorities and the extra ones of
// net::SetExtraCaFile, and a TCP connection with TLS by Schannel for the
// service websocket (WinHTTP's own websocket cannot send pings).
namespace net::windows {

using Clock = std::chrono::steady_clock;
// No deadline: wait as long as it takes, or until aborted.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The system's text for a Windows, socket or security error code.
std::string SystemErrorText(unsigned long code);

// Whether this Windows program runs under Wine rather than Windows: Wine's
// ntdll exports wine_get_version, which Windows' does not.
bool UnderWine();

// UTF-8 and the system's UTF-16.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The certificates of a PEM file, as authorities trusted beside the
// system's.
class Authorities {
 public:
  static tolvane::Result<std::shared_ptr<const Authorities>> Load(const std::string& pem_file);
  ~Authorities();
  Authorities(const Authorities&) = delete;
  Authorities& operator=(const Authorities&) = delete;

  HCERTSTORE Store() const { return store_; }

 private:
  explicit Authorities(HCERTSTORE store) : store_(store) {}
  HCERTSTORE store_;
};

// Whether `cert` (with the certificates the server sent beside it) is a
// server certificate for `host` whose chain ends at an authority the
// system trusts or at one of `extra` (may be null), valid now, for server
// use. The error text says what is wrong.
tolvane::Status VerifyServerCertificate(PCCERT_CONTEXT cert, const std::string& host,
                                        const Authorities* extra);

// A TCP connection, with TLS by Schannel once StartTls succeeded. Every
// operation waits until its deadline at most, and Abort ends every pending
// and later one at once. One reader and any number of writers may work at
// the same time: writes are serialised here, each written whole.
class SecureSocket {
 public:
  SecureSocket();
  ~SecureSocket();
  SecureSocket(const SecureSocket&) = delete;
  SecureSocket& operator=(const SecureSocket&) = delete;

  // Resolves `host` and connects to the first of its addresses that
  // answers. Errors begin with "resolve: " or "connect: ".
  tolvane::Status Connect(const std::string& host, const std::string& port,
                          Clock::time_point deadline);
  // The TLS handshake, with `host` as the server name, and the check of
  // the server's certificate (VerifyServerCertificate).
  tolvane::Status StartTls(const std::string& host, const Authorities* extra,
                           Clock::time_point deadline);

  // Sends all of `bytes`, encrypted once TLS is on.
  tolvane::Status Write(std::string_view bytes, Clock::time_point deadline);
  // Up to `max` bytes, as they come; 0 when the peer has ended the stream.
  tolvane::Result<size_t> Read(char* out, size_t max, Clock::time_point deadline);
  // Tells the peer that nothing more is sent.
  void ShutdownSend();

  // The server's certificate once TLS is on; null before.
  PCCERT_CONTEXT PeerCertificate() const { return peer_cert_; }

  // From any thread.
  void Abort();
  bool Aborted() const { return aborted_; }

 private:
  // The next raw bytes (appended to `into`); false at the end of the stream.
  tolvane::Result<bool> ReceiveMore(std::string& into, Clock::time_point deadline);
  tolvane::Status SendRaw(std::string_view bytes, Clock::time_point deadline);
  // Waits for an overlapped operation of the socket; the count of its bytes.
  tolvane::Result<DWORD> Finish(OVERLAPPED& operation, Clock::time_point deadline);
  // Handshake messages until the context is complete, starting from the
  // received bytes in `incoming`; what follows them stays there.
  tolvane::Status Negotiate(std::string& incoming, bool first, Clock::time_point deadline);
  // Decrypts what `encrypted_` holds into `plain_`; false when more bytes
  // are needed first.
  tolvane::Result<bool> DecryptSome();

  SOCKET socket_ = INVALID_SOCKET;
  HANDLE abort_event_;
  HANDLE read_event_;
  HANDLE write_event_;
  std::atomic<bool> aborted_{false};

  bool tls_ = false;
  std::wstring server_name_;
  CredHandle credentials_{};
  bool have_credentials_ = false;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  PCCERT_CONTEXT peer_cert_ = nullptr;
  // Schannel's calls on the context, which reader and writers share.
  std::mutex context_mutex_;
  // Writers one at a time, each record sent whole and in order.
  std::timed_mutex write_mutex_;

  // The reader's: received bytes not yet decrypted (not yet read, before
  // TLS is on), decrypted bytes not yet read, and whether the peer ended
  // its side.
  std::string encrypted_;
  std::string plain_;
  bool peer_done_ = false;
};

}  // namespace net::windows
