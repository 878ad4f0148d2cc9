#include "daemon/service/api.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/digest.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "daemon/catalogue/builtin.h"
#include "daemon/version.h"

namespace service {
namespace {

using Json = nlohmann::ordered_json;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;

std::mutex& OptionsMutex() {
  static std::mutex m;
  return m;
}
ApiOptions& Options() {
  static ApiOptions options;
  return options;
}

// ---- The common request procedure ----

// Headers an operation sends beyond User-Agent and X-App-Version; they are
// always written in this order.
enum HeaderSet : unsigned {
  kAuthorization = 1,
  kContentType = 2,
  kAccept = 4,
  kComputerId = 8,
};

struct Call {
  const char* method;
  const char* path;
  unsigned headers = 0;
  std::string token = {};
  int64_t computer_id = 0;
  std::optional<std::string> body = {};
  // Registration alone also accepts 201 Created.
  bool accepts_created = false;
  // The balance endpoint's failures leave the reply body out of the text.
  bool body_in_error = true;
};

// Sends the call and returns the body of an accepted reply.
Result<std::string> Exchange(const Call& call) {
  const ApiOptions options = CurrentOptions();
  net::HttpRequest request;
  request.method = call.method;
  request.url = options.base_url + call.path;
  request.connect_timeout = options.connect_timeout;
  request.timeout = options.timeout;
  request.max_body_bytes = options.max_reply_bytes;
  // The settings allow plain http to a loopback host only.
  if (request.url.starts_with("http://") && tolvane::IsAllowedServiceUrl(request.url)) {
    request.protocols = "http,https";
  }
  const std::string version(tolvane::Version);
  request.headers = {{"User-Agent", "TolvaneApp/" + version}, {"X-App-Version", version}};
  if (call.headers & kAuthorization)
    request.headers.emplace_back("Authorization", "Token " + call.token);
  if (call.headers & kContentType) request.headers.emplace_back("Content-Type", "application/json");
  if (call.headers & kAccept) request.headers.emplace_back("Accept", "application/json");
  if (call.headers & kComputerId) {
    request.headers.emplace_back("X-App-Computer-ID", std::to_string(call.computer_id));
  }
  if (call.body) {
    request.body = call.body;
    request.chunked = true;  // sent without a declared length
  }

  auto response = net::Send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status == 200 || (call.accepts_created && response->status == 201)) {
    return std::move(response->body);
  }
  if (!call.body_in_error) {
    return Fail(fmt::format("API request failed with status code: {}", response->status));
  }
  return Fail(fmt::format("API request failed with status code: {}, body: {}", response->status,
                          response->body));
}

// Sends the call for its effect alone.
Status Notify(const Call& call) {
  auto reply = Exchange(call);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The balance endpoint, which two operations read in their own ways. Its
// failures leave the reply body out.
Result<std::string> BalanceReply(const std::string& token) {
  return Exchange({.method = "GET",
                   .path = "/api/v1/balance",
                   .headers = kAuthorization,
                   .token = token,
                   .body_in_error = false});
}

// Compact JSON; text that is not UTF-8 is sent with replacement characters.
std::string Encode(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Reading replies ----

// A reply that is JSON but not of the expected shape.
struct ShapeError {
  std::string message;
};

// A reply of the right shape whose content the operation refuses; its text
// stands alone.
struct Refusal {
  std::string message;
};

// The members of an object (null reads as none, like a missing value).
const Json& Members(const Json& value, std::string_view what) {
  static const Json kEmpty = Json::object();
  if (value.is_null()) return kEmpty;
  if (!value.is_object()) throw ShapeError{fmt::format("{}: expected an object", what)};
  return value;
}

const Json& Items(const Json& value, std::string_view what) {
  static const Json kEmpty = Json::array();
  if (value.is_null()) return kEmpty;
  if (!value.is_array()) throw ShapeError{fmt::format("{}: expected a list", what)};
  return value;
}

// Member `key` of `object`; a missing one reads as null. Keys the shape
// does not know are never looked at.
const Json& Member(const Json& object, const char* key) {
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string Text(const Json& object, const char* key) {
  const Json& value = Member(object, key);
  if (value.is_null()) return {};
  if (!value.is_string()) throw ShapeError{fmt::format("\"{}\": expected a text", key)};
  return value.get<std::string>();
}

int64_t Integer(const Json& object, const char* key) {
  const Json& value = Member(object, key);
  if (value.is_null()) return 0;
  if (value.is_number_integer() &&
      !(value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
    return value.get<int64_t>();
  }
  throw ShapeError{fmt::format("\"{}\": expected a whole number", key)};
}

double Number(const Json& value, std::string_view key) {
  if (value.is_null()) return 0;
  if (!value.is_number()) throw ShapeError{fmt::format("\"{}\": expected a number", key)};
  const double number = value.get<double>();
  if (!std::isfinite(number)) throw ShapeError{fmt::format("\"{}\": not a finite number", key)};
  return number;
}

// The values of a reply that the daemon takes, and what it refuses. A value
// out of its range is left out of the result with one log line, so that
// the value stored before it stays: one odd number from the service must
// neither reach the miners nor turn every earning on the page negative or
// infinite, and the rest of the reply still counts.
struct Range {
  double low;
  double high;
  const char* rule;
};
constexpr Range kAmount = {0, std::numeric_limits<double>::max(), "a finite number of 0 or more"};
constexpr Range kPort = {1, 65535, "a port from 1 to 65535"};
// The TLS port is only stored; a pool without one is written with 0.
constexpr Range kTlsPort = {0, 65535, "0 or a port up to 65535"};

bool Taken(double value, const Range& range, std::string_view what) {
  if (value >= range.low && value <= range.high) return true;  // never NaN
  tolvane::log::Printf("refused {} from the service: {} is not {}; the stored value stays",
                       tolvane::LogText(what), value, range.rule);
  return false;
}

// Reads the first JSON value of `body` (what follows it is not read) and
// hands it to `read`.
template <class F>
auto Decode(const std::string& body, F&& read) -> Result<decltype(read(std::declval<Json>()))> {
  try {
    std::istringstream in(body);
    Json document;
    in >> document;
    return read(document);
  } catch (const Refusal& e) {
    return Fail(e.message);
  } catch (const ShapeError& e) {
    return Fail("invalid reply: " + e.message);
  } catch (const Json::exception& e) {
    return Fail(fmt::format("invalid reply: {}", e.what()));
  }
}

// The first entry of "currency_info"; the balance and the coefficients
// both come from it.
const Json& FirstCurrencyInfo(const Json& document) {
  const Json& infos = Items(Member(Members(document, "reply"), "currency_info"), "currency_info");
  if (infos.empty()) throw Refusal{"no currency info in the response"};
  return Members(infos.front(), "currency_info");
}

VersionInfo ReadVersion(const Json& value, std::string_view what) {
  const Json& object = Members(value, what);
  return {Text(object, "version"), Text(object, "changelog"), Text(object, "url_origin"),
          Text(object, "url_cdn")};
}

// The divisor that turns a service coefficient into the profitability's unit.
double CoefficientDivisor(std::string_view coin) {
  if (coin == "xmr" || coin == "zeph" || coin == "sal") return 100;
  if (coin == "xel") return 1000;
  return 1000000;
}

}  // namespace

ApiOptions OptionsFrom(const tolvane::Settings& settings) {
  ApiOptions options;
  options.base_url = settings.api_base_url;
  options.login_constant = settings.login_challenge_constant;
  return options;
}

void Configure(ApiOptions options) {
  // Paths begin with "/": a base written with a trailing one would double it.
  while (options.base_url.ends_with('/')) options.base_url.pop_back();
  std::lock_guard lock(OptionsMutex());
  Options() = std::move(options);
}

ApiOptions CurrentOptions() {
  std::lock_guard lock(OptionsMutex());
  return Options();
}

bool IsPlaceholderOrigin(std::string_view origin) {
  if (size_t scheme = origin.find("://"); scheme != std::string_view::npos) {
    origin.remove_prefix(scheme + 3);
  }
  std::string host = tolvane::AsciiLower(origin.substr(0, origin.find_first_of(":/?#")));
  while (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

std::string LoginChallenge(std::string_view username, std::string_view constant) {
  std::string input;
  input.reserve(username.size() + constant.size());
  input.append(username).append(constant);
  return tolvane::HexDigits(tolvane::Sha1(input));
}

Result<std::string> TolvaneApiLogin(const std::string& username, const std::string& password,
                                    const std::string& secret) {
  Json body = {{"username", username}, {"password", password}};
  if (!secret.empty()) body["secret"] = secret;
  body["challenge"] = LoginChallenge(username, CurrentOptions().login_constant);
  auto reply = Exchange({.method = "POST",
                         .path = "/api/v1/auth-token",
                         .headers = kContentType | kAccept,
                         .body = Encode(body)});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    // The token becomes the session: without one every later call would be
    // refused, and it goes into a header line, where a control character
    // would end it early.
    std::string token = Text(Members(d, "reply"), "token");
    if (token.empty()) throw ShapeError{"\"token\": missing or empty"};
    if (std::ranges::any_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      throw ShapeError{"\"token\": holds a control character"};
    }
    return token;
  });
}

Result<int64_t> TolvaneApiRegisterComputer(const std::string& token,
                                           const store::Computer& computer) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"system_manufacturer", &computer.SystemManufacturer},
      {"system_product_name", &computer.SystemProductName},
      {"system_version", &computer.SystemVersion},
      {"system_serial_number", &computer.SystemSerialNumber},
      {"system_uuid", &computer.SystemUUID},
      {"system_family", &computer.SystemFamily},
      {"motherboard_manufacturer", &computer.MotherboardManufacturer},
      {"motherboard_product_name", &computer.MotherboardProductName},
      {"motherboard_version", &computer.MotherboardVersion},
      {"motherboard_serial_number", &computer.MotherboardSerialNumber},
  };
  Json body = Json::object();
  for (const auto& [key, value] : texts) {
    if (!value->empty()) body[key] = *value;
  }
  if (!computer.Edges.NetworkCards.empty()) {
    Json cards = Json::array();
    for (const auto& card : computer.Edges.NetworkCards) {
      cards.push_back({{"mac_address", card->MACAddress}});
    }
    body["network_cards"] = std::move(cards);
  }
  auto reply = Exchange({.method = "POST",
                         .path = "/api/v3/computer",
                         .headers = kAuthorization | kContentType | kAccept,
                         .token = token,
                         .body = Encode(body),
                         .accepts_created = true});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) { return Integer(Members(d, "reply"), "computer_id"); });
}

Status TolvaneApiSendComputerName(const std::string& token, int64_t computer_id,
                                  const std::string& name) {
  Json body = {{"computer_id", computer_id}, {"name", name}};
  return Notify({.method = "PUT",
                 .path = "/api/v2/computer",
                 .headers = kAuthorization | kContentType | kAccept | kComputerId,
                 .token = token,
                 .computer_id = computer_id,
                 .body = Encode(body)});
}

Result<std::vector<PoolSetting>> TolvaneApiMiningSettings(const std::string& token,
                                                          int64_t computer_id) {
  auto reply = Exchange({.method = "GET",
                         .path = "/api/v2/mining-settings",
                         .headers = kAuthorization | kContentType | kAccept | kComputerId,
                         .token = token,
                         .computer_id = computer_id});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    std::vector<PoolSetting> settings;
    for (const auto& [coin, entries] : Members(d, "reply").items()) {
      for (const Json& entry : Items(entries, coin)) {
        const Json& e = Members(entry, coin);
        PoolSetting setting{.Coin = coin,
                            .Algorithm = Text(e, "algorithm"),
                            .Host = Text(e, "pool"),
                            .Port = Integer(e, "port"),
                            .SSLPort = Integer(e, "ssl_port"),
                            .Password = Text(e, "password"),
                            .Wallet = Text(e, "wallet"),
                            .WorkerID = Text(e, "worker_id")};
        // A refused setting is passed over whole: its pool row, if any,
        // keeps the ports it has.
        auto what = [&](std::string_view key) {
          return fmt::format("the {} of pool \"{}\" of {}", key, setting.Host, coin);
        };
        if (Taken(static_cast<double>(setting.Port), kPort, what("port")) &&
            Taken(static_cast<double>(setting.SSLPort), kTlsPort, what("ssl_port"))) {
          settings.push_back(std::move(setting));
        }
      }
    }
    return settings;
  });
}

Result<std::map<std::string, double>> TolvaneApiCoinProfitabilities(const std::string& token) {
  auto reply = BalanceReply(token);
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    static constexpr std::string_view kSuffix = "_hashing_coeff";
    std::map<std::string, double> coefficients;
    for (const auto& [key, value] : FirstCurrencyInfo(d).items()) {
      // A coefficient that is not a number tells nothing; it is passed over.
      if (!key.ends_with(kSuffix) || !value.is_number()) continue;
      if (!Taken(value.get<double>(), kAmount, "\"" + key + "\"")) continue;
      std::string coin = key.substr(0, key.size() - kSuffix.size());
      coefficients[coin] = value.get<double>() / CoefficientDivisor(coin);
    }
    return coefficients;
  });
}

Result<BalanceAmounts> TolvaneApiBalance(const std::string& token) {
  auto reply = BalanceReply(token);
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    const Json& first = FirstCurrencyInfo(d);
    std::string currency = Text(first, "currency");
    if (currency != "USD") throw Refusal{"unexpected currency: " + currency};
    return BalanceAmounts{Number(Member(first, "balance"), "balance"),
                          Number(Member(first, "withdrawable"), "withdrawable")};
  });
}

Status TolvaneApiMonitoring(const std::string& token, int64_t computer_id,
                            const std::map<int64_t, int64_t>& hashrates,
                            const std::vector<HeartbeatDevice>& devices) {
  // The keys in byte order: a std::map orders them so.
  std::map<std::string, Json> members;
  members["computer_id"] = computer_id;
  for (const auto& [coin, rate] : hashrates) {
    // Whole megahashes per second, truncated toward zero.
    members[fmt::format("hashrate_{}_gpu", catalogue::coinNames(coin))] =
        std::to_string(rate / 1000000);
  }
  Json stats = Json::array();
  for (const HeartbeatDevice& device : devices) {
    Json card = {{"pci_id", device.PCIID}, {"name", device.Name}};
    if (device.Temp) card["temp"] = *device.Temp;
    if (device.Fan) card["fan"] = *device.Fan;
    if (device.Watts) card["watts"] = *device.Watts;
    stats.push_back(std::move(card));
  }
  members["stats"] = std::move(stats);
  Json body = Json::object();
  for (auto& [key, value] : members) body[key] = std::move(value);

  return Notify({.method = "POST",
                 .path = "/api/v1/stats/heartbeat",
                 .headers = kAuthorization | kContentType | kAccept | kComputerId,
                 .token = token,
                 .computer_id = computer_id,
                 .body = Encode(body)});
}

Result<std::map<std::string, double>> TolvaneApiRates(const std::string& token,
                                                      int64_t computer_id) {
  auto reply = Exchange({.method = "GET",
                         .path = "/api/v3/rates",
                         .headers = kAuthorization | kAccept | kComputerId,
                         .token = token,
                         .computer_id = computer_id});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    std::map<std::string, double> rates;
    for (const auto& [code, rate] : Members(d, "reply").items()) {
      if (rate.is_null()) continue;
      // A rate of 0 is taken: it stands for a currency without a rate.
      if (double number = Number(rate, code); Taken(number, kAmount, "the rate of " + code)) {
        rates[code] = number;
      }
    }
    return rates;
  });
}

Result<std::optional<std::string>> TolvaneApiCountry() {
  auto reply = Exchange({.method = "GET", .path = "/api/v3/country", .headers = kAccept});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) -> std::optional<std::string> {
    const Json& reply = Members(d, "reply");
    if (Member(reply, "country").is_null()) return std::nullopt;
    return Text(reply, "country");
  });
}

Result<LatestVersions> TolvaneApiLastVersion() {
  auto reply = Exchange({.method = "GET", .path = "/api/v3/last_version", .headers = kAccept});
  if (!reply) return std::unexpected(reply.error());
  return Decode(*reply, [](const Json& d) {
    const Json& object = Members(d, "reply");
    return LatestVersions{ReadVersion(Member(object, "beta"), "beta"),
                          ReadVersion(Member(object, "stable"), "stable")};
  });
}

}  // namespace service
