#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "daemon/settings.h"
#include "daemon/store/entity/all.h"

// The mining service's HTTPS API: one free function per operation. Each
// sends one request through the process-wide client configuration and
// returns the decoded reply or the error; nothing is retried.
namespace service {

// How every operation reaches the service. One configuration serves the
// whole process; the daemon sets it once at start.
struct ApiOptions {
  // The service's origin; operations append their paths. https, or http to
  // a loopback host.
  std::string base_url;
  // The 16-character constant of the login challenge.
  std::string login_constant;
  // A stalled service must never hold a pass for ever: every call gives up
  // after these.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A reply body larger than this fails the call.
  int64_t max_reply_bytes = 16 << 20;
};

// The service's address and login constant from the settings, with the
// default time-outs.
ApiOptions OptionsFrom(const tolvane::Settings& settings);
// Replaces the process-wide configuration.
void Configure(ApiOptions options);
ApiOptions CurrentOptions();

// True when `origin` names a host under the reserved ".invalid" domain,
// which never resolves: the built-in placeholder of a build that has no
// mining service configured.
bool IsPlaceholderOrigin(std::string_view origin);

// One pool of the mining settings; `Coin` is the code the setting was
// listed under.
struct PoolSetting {
  std::string Coin;
  std::string Algorithm;
  std::string Host;
  int64_t Port = 0;
  int64_t SSLPort = 0;
  std::string Password;
  std::string Wallet;
  std::string WorkerID;
};

// The first currency entry of the balance reply.
struct BalanceAmounts {
  double Total = 0;
  double Withdrawable = 0;
};

// One graphics card of the heartbeat; an absent value is left out.
struct HeartbeatDevice {
  int64_t PCIID = 0;
  std::string Name;
  std::optional<int64_t> Temp = {};
  std::optional<int64_t> Fan = {};
  std::optional<int64_t> Watts = {};
};

struct VersionInfo {
  std::string Version;
  std::string Changelog;
  std::string UrlOrigin;
  std::string UrlCDN;
};

// The newest releases, the beta first.
struct LatestVersions {
  VersionInfo Beta;
  VersionInfo Stable;
};

// SHA-1 of the user name followed by the constant, as 40 lower-case
// hexadecimal digits.
std::string LoginChallenge(std::string_view username, std::string_view constant);

// The service token for these credentials; an empty secret is not sent.
tolvane::Result<std::string> TolvaneApiLogin(const std::string& username,
                                             const std::string& password,
                                             const std::string& secret);
// Registers `computer` (its ten hardware texts and attached network
// cards); the id the service gives it.
tolvane::Result<int64_t> TolvaneApiRegisterComputer(const std::string& token,
                                                    const store::Computer& computer);
tolvane::Status TolvaneApiSendComputerName(const std::string& token, int64_t computer_id,
                                           const std::string& name);
// Every pool of every coin, flattened. A pool whose port is outside 1-65535
// or whose TLS port is outside 0-65535 (0: none) is left out with a log line.
tolvane::Result<std::vector<PoolSetting>> TolvaneApiMiningSettings(const std::string& token,
                                                                   int64_t computer_id);
// Coin code -> hashing coefficient, scaled to the unit the profitability
// uses. A coefficient below 0 is left out with a log line.
tolvane::Result<std::map<std::string, double>> TolvaneApiCoinProfitabilities(
    const std::string& token);
tolvane::Result<BalanceAmounts> TolvaneApiBalance(const std::string& token);
// The heartbeat: summed hash rates in H/s by coin id, and the cards.
tolvane::Status TolvaneApiMonitoring(const std::string& token, int64_t computer_id,
                                     const std::map<int64_t, int64_t>& hashrates,
                                     const std::vector<HeartbeatDevice>& devices);
// Currency code (as the service writes it) -> rate. A rate below 0 is left
// out with a log line; 0 (no rate) is kept.
tolvane::Result<std::map<std::string, double>> TolvaneApiRates(const std::string& token,
                                                               int64_t computer_id);
// The country the service sees the machine in, as it writes it; none when
// it does not know.
tolvane::Result<std::optional<std::string>> TolvaneApiCountry();
tolvane::Result<LatestVersions> TolvaneApiLastVersion();

}  // namespace service
