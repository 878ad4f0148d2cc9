#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/http/fake_server.h"

namespace fakes {

// The mining service's ten operations, by the endpoint that serves them
// (the balance endpoint also gives the hashing coefficients).
enum class ServiceEndpoint {
  kLogin,
  kRegisterComputer,
  kComputerName,
  kMiningSettings,
  kBalance,
  kHeartbeat,
  kRates,
  kCountry,
  kLastVersion,
};

// "POST" and "/api/v1/auth-token", and so on.
const char* MethodOf(ServiceEndpoint endpoint);
const char* PathOf(ServiceEndpoint endpoint);

// One pool setting, listed in the mining settings under `coin`.
struct ServicePool {
  std::string coin;
  std::string algorithm;
  std::string host;
  int64_t port = 0;
  int64_t ssl_port = 0;
  std::string password;
  std::string wallet;
  std::string worker_id;
};

struct ServiceRelease {
  std::string version;
  std::string changelog;
  std::string url_origin;
  std::string url_cdn;
};

// The one account the fake knows, when it knows one.
struct ServiceAccount {
  std::string username;
  std::string password;
  // The second-factor code the account asks for; empty: none.
  std::string secret;
};

// What the fake answers. Every field has a sensible default; a test
// changes what it needs through FakeService::Update.
struct ServiceState {
  // Handed out at login; every authorised endpoint refuses another token
  // with 401.
  std::string token = "fake-service-token";
  // When set, a login with other credentials is refused with 400 and the
  // service's reasons ("non_field_errors"); one with the right password
  // but without the account's second-factor code gets 400 with
  // "secret_required" true. Unset: any credentials are taken.
  std::optional<ServiceAccount> account;
  // When set, a login whose challenge is not SHA-1(username + constant)
  // gets 401.
  std::string login_constant;
  // Given at registration, answered with this status.
  int64_t computer_id = 4242;
  int registration_status = 201;
  // Listed in this order, grouped under their coins in order of first
  // appearance.
  std::vector<ServicePool> pools = {
      {"rvn", "kawpow", "rvn.pool.test", 3333, 4444, "x", "RWalletAddress", "rig"},
      {"xmr", "randomx", "xmr.pool.test", 5555, 6666, "x", "XWalletAddress", "rig"},
  };
  // Coin code -> coefficient as the service sends it, under the key
  // "<coin>_hashing_coeff" of the first balance entry. The daemon divides
  // it into US dollars a day per hash a second (by 1000000 for rvn, by 100
  // for xmr), so these are of a real coin's order: a card making 25 MH/s
  // on rvn earns about $0.30 a day, a processor making 6.5 kH/s on xmr
  // about $0.18.
  std::map<std::string, double> coefficients = {{"rvn", 0.012}, {"xmr", 0.0028}};
  std::string balance_currency = "USD";
  double balance = 12.5;
  double withdrawable = 10.25;
  // Currency code -> rate, codes as the service writes them.
  std::map<std::string, double> rates = {
      {"USD", 1}, {"EUR", 0.92}, {"GBP", 0.79}, {"BTC", 0.000015}, {"RUB", 91.5}};
  // Null when absent.
  std::optional<std::string> country = "DE";
  ServiceRelease beta = {"5.1.0-beta.1", "Beta changes", "https://origin.test/beta.exe",
                         "https://cdn.test/beta.exe"};
  ServiceRelease stable = {"5.0.40", "Stable changes", "https://origin.test/stable.exe",
                           "https://cdn.test/stable.exe"};
};

// A fake mining service on loopback, TLS (by default with the shared test
// authority's certificate) or plain http, answering the ten operations from
// a state the test controls and recording every request. Any endpoint can
// be scripted or broken (a status, or no answer at all) and mended again.
class FakeService {
 public:
  explicit FakeService(FakeServer::Options options = FakeServer::Options::Tls());
  // Stops the server first: its answers read the state below.
  ~FakeService() { server_.Stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://localhost:<port>" or "http://127.0.0.1:<port>".
  std::string Origin() const { return server_.Origin(); }

  ServiceState State() const;
  void Update(const std::function<void(ServiceState&)>& change);

  // The endpoint answers `reply` instead of its state until Recover.
  void Override(ServiceEndpoint endpoint, CannedReply reply);
  // The endpoint answers `status` with `body` until Recover.
  void Fail(ServiceEndpoint endpoint, int status, std::string body = "busy");
  // The endpoint never answers (until the fake stops) until Recover.
  void Hang(ServiceEndpoint endpoint);
  void Recover(ServiceEndpoint endpoint);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<RecordedRequest> Requests(ServiceEndpoint endpoint) const;
  void ClearRequests() { server_.ClearRequests(); }
  FakeServer& server() { return server_; }

 private:
  CannedReply Answer(ServiceEndpoint endpoint, const RecordedRequest& request);

  FakeServer server_;
  mutable std::mutex mutex_;
  ServiceState state_;
  std::map<ServiceEndpoint, CannedReply> overrides_;
};

// The request as it came over the wire, with the body decoded: the request
// line, the header lines in order, a blank line and the body.
std::string RequestText(const RecordedRequest& request);

}  // namespace fakes
