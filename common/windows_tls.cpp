/*
 * Carries a TCP connection, plain or under TLS, over Winsock and Schannel, with deadlines and an
 * abort from another thread. Connect makes the socket, StartTls may then shake hands and check the
 * server's certificate, and Read and Write move data either way. Received bytes gather in
 * encrypted_ and, under TLS, pass through DecryptSome into plain_. Every overlapped send and
 * receive ends in Finish, which waits for the operation or the abort event. write_mutex_ keeps
 * outgoing messages whole and in order, while context_mutex_ guards the TLS context that reading
 * and writing share.
 */
#include "common/windows_tls.h"

// For the SSL policy's flags.
#include <fmt/core.h>
#include <winhttp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace net::windows {
namespace {

using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;

void StartWinsockOnce() {
  // The static's initializer runs once, even when several threads make their first socket
  // together.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

DWORD Milliseconds(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  // Rounded up, so that a wait does not end just short of the deadline: 0.2 ms left waits 1 ms. A
  // deadline already past gives 0, a mere poll, and a very distant one stays below INFINITE, which
  // would mean no limit at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1));
}

// Why the system's chain and policy checks refused a certificate.
std::string CertificateProblem(DWORD code, const std::string& host) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "issued by an unknown authority";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "not issued for " + host;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "not for servers";
    default:
      return SystemErrorText(code);
  }
}

// Takes the writers' turn, waiting until `deadline` at most.
bool LockBy(std::unique_lock<std::timed_mutex>& lock, Clock::time_point deadline) {
  // The lock must come in not yet held (std::defer_lock). On false it is still not held.
  if (deadline != kNoDeadline) return lock.try_lock_until(deadline);
  lock.lock();
  return true;
}

// The first fault of a certificate chain that refuses it.
std::string ChainProblem(DWORD faults) {
  // Either the chain ends at a root the system does not trust, or no root was found to end it.
  constexpr DWORD kUnknownIssuer = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
  if (faults & kUnknownIssuer) {
    // Further faults are named as well: they are why a chain that ends at
    // an extra authority was refused all the same.
    if ((faults & ~kUnknownIssuer) != 0) {
      return fmt::format("issued by an unknown authority (chain status {:#x})", faults);
    }
    return "issued by an unknown authority";
  }
  // Several faults can be set at once; the first match in this order is the one named, and the
  // last line gives the raw bits for those without words here.
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) return "expired or not yet valid";
  if (faults & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "not signed by its issuer";
  if (faults & CERT_TRUST_IS_REVOKED) return "revoked";
  if (faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "not for servers";
  return fmt::format("its chain is faulty ({:#x})", faults);
}

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};

}  // namespace

bool UnderWine() {
  // Wine's ntdll exports this function and Windows' own does not. The answer cannot change while
  // the process runs, so it is looked up once.
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string SystemErrorText(unsigned long code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
  // arguments are passed for them.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "";
  if (text != nullptr) LocalFree(text);
  // System messages end in a period and a line break, which would break up the longer messages
  // they are put into.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("error {:#x}", code);
  return message;
}

std::wstring Widen(std::string_view text) {
  // The conversion call fails on a length of zero, so empty text is answered here. Otherwise the
  // first call measures and the second fills; with the length given, no terminator is counted, and
  // the string supplies its own.
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                      nullptr, nullptr);
  return narrow;
}

// ---- Authorities ----

Result<std::shared_ptr<const Authorities>> Authorities::Load(const std::string& pem_file) {
  // The name is UTF-8. Going through char8_t makes the path convert it as such and not from the
  // process's code page.
  std::ifstream file(std::filesystem::path(reinterpret_cast<const char8_t*>(pem_file.c_str())),
                     std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // A file that failed to open is caught here. An empty one passes and ends below as holding no
  // certificate.
  if (!file) return Fail("the file cannot be read");
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return Fail(SystemErrorText(GetLastError()));

  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string pem = content.str();
  size_t count = 0;
  // Text between the blocks is ignored, and a block that does not decode or is not a certificate
  // is skipped. `at` moves past the block before anything can fail, so that `continue` does not
  // find the same block again. A last block without its end line stops the search.
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    std::string block = pem.substr(at, end - at);
    at = end;
    DWORD size = 0;
    // Without a buffer this call only reports the decoded size; the one below decodes.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                             nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  if (count == 0) return Fail("the file holds no certificate");
  // The store changes owner here: release() keeps StoreHandle from closing it, and the destructor
  // of Authorities does so instead.
  return std::shared_ptr<const Authorities>(new Authorities(store.release()));
}

Authorities::~Authorities() { CertCloseStore(store_, 0); }

// ---- Certificate check ----

Status VerifyServerCertificate(PCCERT_CONTEXT cert, const std::string& host,
                               const Authorities* extra) {
  auto refused = [](const std::string& why) {
    return Fail(fmt::format("server certificate refused: {}", why));
  };
  // The chain may use what the server sent and the extra authorities.
  StoreHandle supporting(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!supporting) return refused(SystemErrorText(GetLastError()));
  CertAddStoreToCollection(supporting.get(), cert->hCertStore, 0, 0);
  if (extra != nullptr) CertAddStoreToCollection(supporting.get(), extra->Store(), 0, 0);

  // The chain must be good for server authentication; a certificate limited to other uses gets a
  // usage fault.
  LPSTR server_use[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = server_use;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, supporting.get(), &parameters, 0, nullptr,
                               &built)) {
    return refused(SystemErrorText(GetLastError()));
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain(built);

  // A chain that ends at an extra authority is as good as one that ends at
  // the system's; every other fault of the chain counts. The faults are
  // read here, not left to the policy below, which does not see them all
  // everywhere.
  DWORD faults = chain->TrustStatus.dwErrorStatus;
  bool extra_root = false;
  // An exact comparison, not a bit test: an untrusted root that is also out of date has another
  // bit set, is not looked up and is refused. A partial chain is refused as well, having no root
  // to compare.
  if (extra != nullptr && faults == CERT_TRUST_IS_UNTRUSTED_ROOT && chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The chain runs from the server's certificate at element 0 to its root at the last one.
    // CERT_FIND_EXISTING looks for that very certificate, not merely one with the same name.
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = CertFindCertificateInStore(extra->Store(), X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    if (found != nullptr) {
      CertFreeCertificateContext(found);
      extra_root = true;
    }
  }
  if (faults != CERT_TRUST_NO_ERROR && !extra_root) return refused(ChainProblem(faults));

  std::wstring name = Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The root was already accepted above, and without this flag the policy would refuse it again.
  // The flag excuses nothing else: the host name is still compared.
  ssl.fdwChecks = extra_root ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The call's own result only says whether the check could be made. The verdict is in
  // status.dwError, so both must be looked at.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return refused(SystemErrorText(GetLastError()));
  }
  if (status.dwError != 0) return refused(CertificateProblem(status.dwError, host));
  return {};
}

// ---- SecureSocket ----

SecureSocket::SecureSocket()
    : abort_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // Winsock has to be running before Connect resolves a name or makes a socket.
  StartWinsockOnce();
}

SecureSocket::~SecureSocket() {
  // The context and the credentials are freed only if they were obtained, as the two flags record,
  // and the context goes before the credentials it was made from. No other thread may still be
  // inside a call on this object.
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  if (peer_cert_ != nullptr) CertFreeCertificateContext(peer_cert_);
  if (have_context_) DeleteSecurityContext(&context_);
  if (have_credentials_) FreeCredentialsHandle(&credentials_);
  CloseHandle(abort_event_);
  CloseHandle(read_event_);
  CloseHandle(write_event_);
}

void SecureSocket::Abort() {
  // The flag stops operations not yet begun, and the event wakes those already waiting. The event
  // is manual-reset and is not reset here, so it wakes a reader and a writer alike and the socket
  // stays aborted for good.
  aborted_ = true;
  SetEvent(abort_event_);
}

Status SecureSocket::Connect(const std::string& host, const std::string& port,
                             Clock::time_point deadline) {
  // Addresses are tried in the resolver's order until one connects. A refusal moves on to the
  // next, and the last one's reason is reported; a timeout or an abort ends the whole attempt, as
  // the deadline covers all addresses together.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (int err = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); err != 0) {
    return Fail("resolve: " + SystemErrorText(static_cast<DWORD>(err)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  // Notices an abort that came during the lookup, before any socket is made.
  if (aborted_) return Fail("connect: aborted");

  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string failure = "no address";
  for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    // Overlapped mode is what lets Finish wait with a deadline and cancel. Without inheritance, a
    // child process cannot hold the connection open after it is closed here.
    SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      failure = SystemErrorText(WSAGetLastError());
      continue;
    }
    // Connected without blocking, so that a deadline or an abort ends the
    // wait; the socket blocks again afterwards (overlapped I/O is not
    // affected by that).
    ResetEvent(connected);
    WSAEventSelect(s, connected, FD_CONNECT);
    int err = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        HANDLE events[] = {connected, abort_event_};
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, Milliseconds(deadline));
        WSANETWORKEVENTS happened{};
        // The event only says that the attempt is over. Its outcome is in iErrorCode, 0 for
        // success, and goes through the same test of `err` as an immediate failure.
        if (woke == WAIT_OBJECT_0 && WSAEnumNetworkEvents(s, connected, &happened) == 0) {
          err = happened.iErrorCode[FD_CONNECT_BIT];
        } else {
          closesocket(s);
          CloseHandle(connected);
          return Fail(woke == WAIT_TIMEOUT ? "connect: timed out" : "connect: aborted");
        }
      }
    }
    // WSAEventSelect made the socket non-blocking, and Winsock refuses to make it blocking again
    // while an event is still tied to it, so this comes before the ioctlsocket.
    WSAEventSelect(s, nullptr, 0);
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    if (err != 0) {
      failure = SystemErrorText(static_cast<DWORD>(err));
      closesocket(s);
      continue;
    }
    // Small writes go out at once instead of being held back to be joined with later ones.
    BOOL no_delay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
               sizeof no_delay);
    socket_ = s;
    CloseHandle(connected);
    return {};
  }
  CloseHandle(connected);
  return Fail("connect: " + failure);
}

Result<DWORD> SecureSocket::Finish(OVERLAPPED& operation, Clock::time_point deadline) {
  // When both events are set the lower index is reported, so an operation that has finished counts
  // as finished even if an abort came at the same moment.
  HANDLE events[] = {operation.hEvent, abort_event_};
  DWORD woke = WaitForMultipleObjects(2, events, FALSE, Milliseconds(deadline));
  DWORD bytes = 0;
  DWORD flags = 0;
  if (woke == WAIT_OBJECT_0) {
    if (!WSAGetOverlappedResult(socket_, &operation, &bytes, FALSE, &flags)) {
      return Fail(SystemErrorText(WSAGetLastError()));
    }
    return bytes;
  }
  // The operation must be over before its buffer and record go.
  CancelIoEx(reinterpret_cast<HANDLE>(socket_), &operation);
  // TRUE waits until the cancelled operation has really ended, since its OVERLAPPED and often its
  // buffer are on the caller's stack. Should it have completed after all, its bytes are not
  // reported: the caller sees only the failure.
  WSAGetOverlappedResult(socket_, &operation, &bytes, TRUE, &flags);
  return Fail(woke == WAIT_TIMEOUT ? "timed out" : "aborted");
}

Result<bool> SecureSocket::ReceiveMore(std::string& into, Clock::time_point deadline) {
  // True when bytes were added to `into`, false when the peer has ended its side, which a receive
  // of zero bytes means. Errors, timeouts and aborts come back as failures.
  if (aborted_) return Fail("aborted");
  char buffer[16384];
  WSABUF slot{sizeof buffer, buffer};
  OVERLAPPED operation{};
  operation.hEvent = read_event_;
  ResetEvent(read_event_);
  DWORD flags = 0;
  // WSA_IO_PENDING is the normal case. A receive that completes at once also sets the event, so
  // both go through Finish.
  if (WSARecv(socket_, &slot, 1, nullptr, &flags, &operation, nullptr) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING) {
    return Fail(SystemErrorText(WSAGetLastError()));
  }
  auto got = Finish(operation, deadline);
  if (!got) return std::unexpected(got.error());
  into.append(buffer, *got);
  return *got > 0;
}

Status SecureSocket::SendRaw(std::string_view bytes, Clock::time_point deadline) {
  // The caller holds write_mutex_, as both Negotiate and Write do: there is one write_event_, and
  // two sends at once would share it and mix their bytes. On failure part of `bytes` may already
  // have gone out.
  while (!bytes.empty()) {
    if (aborted_) return Fail("aborted");
    // At most 1 MiB is handed over at a time, and the loop goes on from the count really sent.
    WSABUF slot{static_cast<ULONG>(std::min<size_t>(bytes.size(), 1 << 20)),
                const_cast<char*>(bytes.data())};
    OVERLAPPED operation{};
    operation.hEvent = write_event_;
    ResetEvent(write_event_);
    if (WSASend(socket_, &slot, 1, nullptr, 0, &operation, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
      return Fail(SystemErrorText(WSAGetLastError()));
    }
    auto sent = Finish(operation, deadline);
    if (!sent) return std::unexpected(sent.error());
    bytes.remove_prefix(*sent);
  }
  return {};
}

Status SecureSocket::StartTls(const std::string& host, const Authorities* extra,
                              Clock::time_point deadline) {
  // The certificate is checked below, against the extra authorities too.
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  // Manual validation keeps Schannel from judging the certificate itself, as it knows nothing of
  // the extra authorities. The other flag keeps it from offering a client certificate of the
  // user's unasked.
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &settings, nullptr, nullptr, &credentials_, nullptr);
  if (status != SEC_E_OK) return Fail("TLS handshake: " + SystemErrorText(status));
  have_credentials_ = true;
  server_name_ = Widen(host);

  std::string incoming;
  if (Status s = Negotiate(incoming, true, deadline); !s) {
    return Fail("TLS handshake: " + s.error().Message());
  }
  // The server may send data right behind its last handshake message. Those bytes are already
  // records and must be there for the first Read.
  encrypted_ = std::move(incoming);
  // The sizes of header, trailer and largest message, which Write needs to lay out its records.
  status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) return Fail("TLS handshake: " + SystemErrorText(status));
  status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer_cert_);
  if (status != SEC_E_OK || peer_cert_ == nullptr) {
    return Fail("TLS handshake: the server sent no certificate");
  }
  if (Status s = VerifyServerCertificate(peer_cert_, host, extra); !s) {
    return Fail("TLS handshake: " + s.error().Message());
  }
  // Set last, after the certificate has passed. Read and Write go by this flag alone, and until it
  // is set they move bytes without encryption.
  tls_ = true;
  return {};
}

Status SecureSocket::Negotiate(std::string& incoming, bool first, Clock::time_point deadline) {
  // Each round gives the context what the server sent, sends the token it returns and keeps the
  // leftover bytes, until the context reports SEC_E_OK. `first` marks the opening round, which has
  // no input and creates the context. DecryptSome calls this again with `first` false for messages
  // that arrive on an established connection.
  DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  for (;;) {
    if (!first && incoming.empty()) {
      auto more = ReceiveMore(incoming, deadline);
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail("the server ended the connection");
    }
    // The second buffer starts out empty; Schannel marks it SECBUFFER_EXTRA when bytes follow the
    // message it took.
    SecBuffer in[2] = {{static_cast<ULONG>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_list{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_list{SECBUFFER_VERSION, 1, out};
    DWORD granted = 0;
    SECURITY_STATUS status;
    {
      // Held for this call alone and not while the network is waited for, so that a thread
      // encrypting in Write is not held up by a slow server.
      std::lock_guard lock(context_mutex_);
      status = InitializeSecurityContextW(
          &credentials_, first ? nullptr : &context_, server_name_.data(), wanted, 0, 0,
          first ? nullptr : &in_list, 0, first ? &context_ : nullptr, &out_list, &granted, nullptr);
    }
    // From here on a context exists that the destructor must delete, even if a later round fails.
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) have_context_ = true;
    std::string token;
    if (out[0].pvBuffer != nullptr) {
      token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
      FreeContextBuffer(out[0].pvBuffer);
    }
    // Only part of a message is here. `incoming` is kept as it is and grows, and the next round
    // offers the whole of it again.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      auto more = ReceiveMore(incoming, deadline);
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail("the server ended the connection");
      continue;
    }
    // The server asks for a client certificate: we have none, and the
    // same message is taken again, to go on without one.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS && (wanted & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
      // The flag is also the mark that this was tried: a second request of the kind fails below
      // instead of looping.
      wanted |= ISC_REQ_USE_SUPPLIED_CREDS;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      return Fail(SystemErrorText(status));
    }
    if (!token.empty()) {
      // A thread reading can get here through DecryptSome while another is writing, so the token
      // waits its turn and does not land in the middle of a record. context_mutex_ is already free
      // again; Write takes the two in the order write, context, and holding them the other way
      // round could deadlock.
      std::unique_lock lock(write_mutex_, std::defer_lock);
      if (!LockBy(lock, deadline)) return Fail("timed out");
      if (Status s = SendRaw(token, deadline); !s) return s;
    }
    // What followed the handshake message stays for the next step.
    if (!first) {
      // Only cbBuffer is used, as the count of unused bytes at the end: of 500 bytes with 120
      // extra, those from 380 on are kept.
      incoming = in[1].BufferType == SECBUFFER_EXTRA
                     ? incoming.substr(incoming.size() - in[1].cbBuffer)
                     : std::string();
    }
    first = false;
    if (status == SEC_E_OK) return {};
  }
}

Result<bool> SecureSocket::DecryptSome() {
  // Decryption happens in place, so the parts that come back point into encrypted_. One call takes
  // one record; the three empty buffers give Schannel room to report header, data, trailer and
  // what follows.
  SecBuffer parts[4] = {{static_cast<ULONG>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc list{SECBUFFER_VERSION, 4, parts};
  SECURITY_STATUS status;
  {
    std::lock_guard lock(context_mutex_);
    status = DecryptMessage(&context_, &list, 0, nullptr);
  }
  // The record is not complete. encrypted_ is left alone, and Read adds to it before trying again.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
    return Fail("TLS: " + SystemErrorText(status));
  }
  std::string rest;
  for (const SecBuffer& part : parts) {
    if (part.BufferType == SECBUFFER_DATA && part.pvBuffer != nullptr) {
      plain_.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
    } else if (part.BufferType == SECBUFFER_EXTRA && part.pvBuffer != nullptr) {
      // Copied out before encrypted_ is replaced below, because the part points into that very
      // string.
      rest.assign(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
    }
  }
  encrypted_ = std::move(rest);
  // The server has announced the end of its data. Read still hands out what is in plain_ before it
  // reports the end.
  if (status == SEC_I_CONTEXT_EXPIRED) peer_done_ = true;
  if (status == SEC_I_RENEGOTIATE) {
    // A handshake message after the handshake (TLS 1.3 session tickets, a
    // key update): the context takes it, and what follows is data again.
    if (Status s = Negotiate(encrypted_, false, kNoDeadline); !s) {
      return Fail("TLS: " + s.error().Message());
    }
  }
  return true;
}

Result<size_t> SecureSocket::Read(char* out, size_t max, Clock::time_point deadline) {
  // Each pass tries the cheapest source first: bytes ready to hand out, then a record already
  // received, then the network. At most `max` bytes are returned, often fewer, and 0 stands for
  // the end of the stream.
  for (;;) {
    if (aborted_) return Fail("aborted");
    // Without TLS nothing needs decrypting, and encrypted_ itself holds the data.
    const std::string& source = tls_ ? plain_ : encrypted_;
    if (!source.empty()) {
      size_t n = std::min(max, source.size());
      std::copy_n(source.data(), n, out);
      (tls_ ? plain_ : encrypted_).erase(0, n);
      return n;
    }
    // Checked after the buffered bytes, so the end is not reported while some are left.
    if (peer_done_) return size_t{0};
    if (tls_ && !encrypted_.empty()) {
      auto decrypted = DecryptSome();
      if (!decrypted) return std::unexpected(decrypted.error());
      // A record may yield no data, as a session ticket does, so the loop looks again instead of
      // returning 0, which would read as the end.
      if (*decrypted) continue;
    }
    auto more = ReceiveMore(encrypted_, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) peer_done_ = true;
  }
}

Status SecureSocket::Write(std::string_view bytes, Clock::time_point deadline) {
  // Held for the whole of `bytes`, so that two callers' texts do not mix. Records must also leave
  // in the order they were encrypted, because TLS numbers them and the peer rejects one out of
  // turn.
  std::unique_lock lock(write_mutex_, std::defer_lock);
  if (!LockBy(lock, deadline)) return Fail("timed out");
  if (!tls_) return SendRaw(bytes, deadline);
  std::string record;
  while (!bytes.empty()) {
    // With a largest message of 16384, 40000 bytes go out as records of 16384, 16384 and 7232.
    size_t chunk = std::min<size_t>(bytes.size(), sizes_.cbMaximumMessage);
    // Header, data and trailer lie side by side in one string: EncryptMessage works in place, and
    // the record can then be sent as one piece.
    record.assign(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
    std::copy_n(bytes.data(), chunk, record.data() + sizes_.cbHeader);
    SecBuffer parts[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc list{SECBUFFER_VERSION, 4, parts};
    SECURITY_STATUS status;
    {
      std::lock_guard context_lock(context_mutex_);
      status = EncryptMessage(&context_, 0, &list, 0);
    }
    if (status != SEC_E_OK) return Fail("TLS: " + SystemErrorText(status));
    // Added up from what EncryptMessage reports, since the trailer may come out shorter than the
    // room kept for it.
    size_t length = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
    if (Status s = SendRaw(std::string_view(record.data(), length), deadline); !s) return s;
    bytes.remove_prefix(chunk);
  }
  return {};
}

void SecureSocket::ShutdownSend() {
  // Ends only the sending side: Read can still take what the server sends, and the socket itself
  // is closed by the destructor.
  if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_SEND);
}

}  // namespace net::windows
