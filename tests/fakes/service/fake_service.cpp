/*
 * Plays a mining service's web API on the fake HTTP server: each endpoint listed here is routed by
 * method and path to Answer(). That method looks for an override first, then checks the token,
 * then builds the JSON from a copy of the state. Tests change the state with Update(), and replace
 * single answers with Override(), Fail() or Hang() until Recover() takes the replacement away. One
 * mutex guards state and overrides, so both can change while requests are being answered.
 */
#include "tests/fakes/service/fake_service.h"

#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace fakes {
namespace {

using Json = nlohmann::ordered_json;

// The constructor registers routes from this list alone, so a new endpoint has to be added here as
// well as to PathOf().
constexpr ServiceEndpoint kEndpoints[] = {
    ServiceEndpoint::kLogin,        ServiceEndpoint::kRegisterComputer,
    ServiceEndpoint::kComputerName, ServiceEndpoint::kMiningSettings,
    ServiceEndpoint::kBalance,      ServiceEndpoint::kHeartbeat,
    ServiceEndpoint::kRates,        ServiceEndpoint::kCountry,
    ServiceEndpoint::kLastVersion,
};

// Login hands out the token, so it cannot ask for one; country and last version are open too. An
// endpoint not named here needs the token.
bool NeedsToken(ServiceEndpoint endpoint) {
  return endpoint != ServiceEndpoint::kLogin && endpoint != ServiceEndpoint::kCountry &&
         endpoint != ServiceEndpoint::kLastVersion;
}

// Two lower-case digits per byte, so the 20-byte digest gives 40 characters. The login check
// compares them exactly, so a challenge in upper case is refused.
std::string Sha1Hex(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

Json Release(const ServiceRelease& release) {
  return {{"version", release.version},
          {"changelog", release.changelog},
          {"url_origin", release.url_origin},
          {"url_cdn", release.url_cdn}};
}

// Groups the pools by coin, keeping their order: pools for BTC, ETH and BTC give a "BTC" list of
// two and an "ETH" list of one. With no pools the reply is {} and not null, because it starts as
// an object.
Json MiningSettings(const std::vector<ServicePool>& pools) {
  Json reply = Json::object();
  for (const ServicePool& pool : pools) {
    if (!reply.contains(pool.coin)) reply[pool.coin] = Json::array();
    reply[pool.coin].push_back({{"coin", pool.coin},
                                {"algorithm", pool.algorithm},
                                {"pool", pool.host},
                                {"port", pool.port},
                                {"ssl_port", pool.ssl_port},
                                {"password", pool.password},
                                {"wallet", pool.wallet},
                                {"worker_id", pool.worker_id}});
  }
  return reply;
}

Json Balance(const ServiceState& state) {
  Json info = {{"currency", state.balance_currency},
               {"balance", state.balance},
               {"withdrawable", state.withdrawable}};
  for (const auto& [coin, coefficient] : state.coefficients) {
    // The coin becomes part of the field name: "BTC" is sent as "BTC_hashing_coeff".
    info[coin + "_hashing_coeff"] = coefficient;
  }
  return {{"currency_info", Json::array({info})}};
}

}  // namespace

const char* MethodOf(ServiceEndpoint endpoint) {
  switch (endpoint) {
    case ServiceEndpoint::kLogin:
    case ServiceEndpoint::kRegisterComputer:
    case ServiceEndpoint::kHeartbeat:
      return "POST";
    case ServiceEndpoint::kComputerName:
      return "PUT";
    // An endpoint that is not named above is registered as GET.
    default:
      return "GET";
  }
}

const char* PathOf(ServiceEndpoint endpoint) {
  switch (endpoint) {
    case ServiceEndpoint::kLogin:
      return "/api/v1/auth-token";
    case ServiceEndpoint::kRegisterComputer:
      return "/api/v3/computer";
    case ServiceEndpoint::kComputerName:
      return "/api/v2/computer";
    case ServiceEndpoint::kMiningSettings:
      return "/api/v2/mining-settings";
    case ServiceEndpoint::kBalance:
      return "/api/v1/balance";
    case ServiceEndpoint::kHeartbeat:
      return "/api/v1/stats/heartbeat";
    case ServiceEndpoint::kRates:
      return "/api/v3/rates";
    case ServiceEndpoint::kCountry:
      return "/api/v3/country";
    case ServiceEndpoint::kLastVersion:
      return "/api/v3/last_version";
  }
  return "";
}

FakeService::FakeService(FakeServer::Options options) : server_(std::move(options)) {
  for (ServiceEndpoint endpoint : kEndpoints) {
    // The handler keeps a pointer to this object, so the object must stay where it is while the
    // server can call it.
    server_.On(MethodOf(endpoint), PathOf(endpoint),
               [this, endpoint](const RecordedRequest& r) { return Answer(endpoint, r); });
  }
}

ServiceState FakeService::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The change runs with the lock held, so it must not call State(), Override() or Recover() on this
// object, which take the same lock.
void FakeService::Update(const std::function<void(ServiceState&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

void FakeService::Override(ServiceEndpoint endpoint, CannedReply reply) {
  std::lock_guard lock(mutex_);
  overrides_[endpoint] = std::move(reply);
}

void FakeService::Fail(ServiceEndpoint endpoint, int status, std::string body) {
  Override(endpoint, CannedReply::Text(std::move(body), status));
}

void FakeService::Hang(ServiceEndpoint endpoint) { Override(endpoint, CannedReply::Hang()); }

void FakeService::Recover(ServiceEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  overrides_.erase(endpoint);
}

std::vector<RecordedRequest> FakeService::Requests(ServiceEndpoint endpoint) const {
  return server_.Requests(MethodOf(endpoint), PathOf(endpoint));
}

CannedReply FakeService::Answer(ServiceEndpoint endpoint, const RecordedRequest& request) {
  ServiceState state;
  {
    // An override is returned before the token is looked at, so a failing or hanging endpoint
    // behaves so for any caller. Otherwise the state is copied, and the answer is built from one
    // consistent snapshot without holding the lock.
    std::lock_guard lock(mutex_);
    if (auto it = overrides_.find(endpoint); it != overrides_.end()) return it->second;
    state = state_;
  }
  auto refuse = [](std::string detail) {
    return CannedReply::Json(Json{{"detail", std::move(detail)}}.dump(), 401);
  };
  // The whole header has to match, prefix included: with the token "abc" only "Token abc" passes.
  if (NeedsToken(endpoint) && request.Header("Authorization") != "Token " + state.token) {
    return refuse("Invalid token.");
  }

  switch (endpoint) {
    case ServiceEndpoint::kLogin: {
      // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
      // so ends in the 400 below.
      Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("username") || !body["username"].is_string()) {
        return CannedReply::Json(R"({"detail":"Malformed request."})", 400);
      }
      const Json& challenge = body.contains("challenge") ? body["challenge"] : Json();
      // The challenge is the SHA-1 of the username directly followed by the constant: "ann" and
      // "xyz" hash "annxyz". An empty constant turns the check off.
      if (!state.login_constant.empty() &&
          (!challenge.is_string() ||
           challenge.get<std::string>() !=
               Sha1Hex(body["username"].get<std::string>() + state.login_constant))) {
        return refuse("Invalid challenge.");
      }
      // Without an account set, any username gets the token.
      if (state.account) {
        auto text = [&](const char* key) {
          return body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                             : std::string();
        };
        const ServiceAccount& account = *state.account;
        if (text("username") != account.username || text("password") != account.password) {
          return CannedReply::Json(
              R"({"non_field_errors":["Unable to log in with provided credentials."]})", 400);
        }
        // Checked only once the name and password match. A missing secret reads as empty text, so
        // an account with an empty secret logs in without sending one.
        if (text("secret") != account.secret) {
          return CannedReply::Json(
              R"({"secret_required":true,"non_field_errors":["Enter the security code"]})", 400);
        }
      }
      return CannedReply::Json(Json{{"token", state.token}}.dump());
    }
    case ServiceEndpoint::kRegisterComputer:
      return CannedReply::Json(Json{{"computer_id", state.computer_id}}.dump(),
                               state.registration_status);
    case ServiceEndpoint::kMiningSettings:
      return CannedReply::Json(MiningSettings(state.pools).dump());
    case ServiceEndpoint::kBalance:
      return CannedReply::Json(Balance(state).dump());
    case ServiceEndpoint::kRates: {
      Json rates = Json::object();
      for (const auto& [code, rate] : state.rates) rates[code] = rate;
      return CannedReply::Json(rates.dump());
    }
    case ServiceEndpoint::kCountry:
      // An unset country is sent as an explicit null, so the field is present either way.
      return CannedReply::Json(
          Json{{"country", state.country ? Json(*state.country) : Json(nullptr)}}.dump());
    case ServiceEndpoint::kLastVersion:
      return CannedReply::Json(
          Json{{"stable", Release(state.stable)}, {"beta", Release(state.beta)}}.dump());
    case ServiceEndpoint::kComputerName:
    case ServiceEndpoint::kHeartbeat:
      return CannedReply::Json(R"({"status":"ok"})");
  }
  return CannedReply::Text("not found", 404);
}

// Writes a recorded request out as HTTP text: request line, headers in their recorded order, an
// empty line, then the body. The version is fixed as HTTP/1.1 and not taken from the request.
std::string RequestText(const RecordedRequest& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + request.body;
}

}  // namespace fakes
