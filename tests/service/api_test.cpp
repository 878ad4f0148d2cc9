// The service API client against the fake service: the bytes it sends, the
// statuses it accepts, how it reads replies, and that a wrong certificate
// or a silent service cannot hold it.
#include "daemon/service/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/http_client.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/support/regex.h"
#include "tests/support/request_head.h"

namespace {

using fakes::CannedReply;
using fakes::ServiceEndpoint;
using testing::ElementsAre;
using testing::Pair;
using testing_support::MarkedChunkedFraming;
using namespace std::chrono_literals;

constexpr char kConstant[] = "0123456789abcdef";

// Points the client at an origin. The API calls take no address or time limit of their own, so
// Configure has to run before them, and a later call to this function redirects the calls that
// follow it. The default of 10s leaves ordinary tests ample room; the time-out test passes a much
// shorter value.
void Point(const std::string& origin, std::chrono::milliseconds timeout = 10s) {
  service::ApiOptions options;
  options.base_url = origin;
  options.login_constant = kConstant;
  options.connect_timeout = 5s;
  options.timeout = timeout;
  service::Configure(options);
}

// Gives each test a fresh fake service and a client configured to reach it. The service_ member is
// constructed before the constructor body runs, so its origin is known when Point asks for it.
// Tests change the fake's replies through service_, call the API, and then compare the recorded
// request text.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    // The fake's certificate comes from a test authority that the system does not know, so its CA
    // file has to be added before the first call.
    net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
    Point(service_.Origin());
  }

  // The one request the endpoint received, as text.
  std::string Sent(ServiceEndpoint endpoint) {
    // Exactly one request is expected, so a test that calls the same endpoint again must clear the
    // recorded requests first.
    auto requests = service_.Requests(endpoint);
    EXPECT_EQ(requests.size(), 1u);
    // The expectation above does not stop the function, and back() on an empty list would be
    // undefined.
    return requests.empty() ? ""
                            : testing_support::ComparableRequest(
                                  fakes::RequestText(requests.back()));
  }
  // The port belongs to the running fake, so the expected header is built at run time instead of
  // being written as a constant.
  std::string Host() { return "Host: localhost:" + std::to_string(service_.server().Port()); }

  fakes::FakeService service_;
};

TEST(LoginChallengeTest, IsSha1OfNameAndConstantInLowerCaseHex) {
  EXPECT_EQ(service::LoginChallenge("miner@example.com", kConstant),
            "f7d9d2e730335fc31695c587e9b6cdce71a92fde");
  // An empty name digests the constant alone; a long one gives 40 digits too.
  EXPECT_EQ(service::LoginChallenge("", kConstant), "fe5567e8d769550852182cdf69d74bb16dff8e29");
  // SHA-1 gives 20 bytes whatever the input length, which makes 40 hex digits; the pattern also
  // rejects upper case.
  EXPECT_THAT(service::LoginChallenge(std::string(1000, 'x'), kConstant),
              testing_support::FullyMatches("[0-9a-f]{40}"));
}

// Only a host under the reserved ".invalid" domain is the placeholder.
TEST(PlaceholderOriginTest, OnlyTheReservedDomainIs) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.tolvane.invalid", true},
      {"https://API.Tolvane.INVALID:8443/", true},
      {"wss://ws.tolvane.invalid.", true},
      {"https://invalid", true},
      {"https://api.tolvane.example", false},
      {"http://127.0.0.1:8443", false},
      {"https://invalid.example.com/api.invalid", false},
      {"https://notinvalid", false},
  };
  for (const auto& [origin, placeholder] : cases) {
    EXPECT_EQ(service::IsPlaceholderOrigin(origin), placeholder) << origin;
  }
}

TEST_F(ApiTest, LoginSendsTheSecretOnlyWhenGiven) {
  // Client and fake get the same constant. The challenge in the expected bodies is therefore the
  // digest checked in LoginChallengeTest for the same user name.
  service_.Update([](fakes::ServiceState& s) { s.login_constant = kConstant; });
  const std::string head = "POST /api/v1/auth-token HTTP/1.1\r\n" + Host() +
                           "\r\nUser-Agent: TolvaneApp/5.0.39\r\nX-App-Version: 5.0.39\r\n"
                           "Content-Type: application/json\r\nAccept: application/json\r\n";
  // The two bodies differ by one member: an empty secret is left out altogether, and a given one
  // stands between password and challenge. The password p"w contains a quote, so the body must
  // carry it escaped as p\"w.
  struct Case {
    std::string secret;
    std::string body;
  } cases[] = {
      {"", R"({"username":"miner@example.com","password":"p\"w","challenge":")"
           "f7d9d2e730335fc31695c587e9b6cdce71a92fde\"}"},
      {"123456", R"({"username":"miner@example.com","password":"p\"w","secret":"123456",)"
                 R"("challenge":"f7d9d2e730335fc31695c587e9b6cdce71a92fde"})"},
  };
  for (const Case& c : cases) {
    // Without this the second round would find two login requests and Sent would report a failure.
    service_.ClearRequests();
    auto token = service::TolvaneApiLogin("miner@example.com", "p\"w", c.secret);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(*token, "fake-service-token");
    // The whole request is compared, so the order of headers and of JSON members counts as well as
    // their values. The framing is derived from the body length, which differs between the cases.
    EXPECT_EQ(Sent(ServiceEndpoint::kLogin),
              head + MarkedChunkedFraming(c.body.size()) + "\r\n\r\n" + c.body)
        << "secret " << c.secret;
  }
}

TEST_F(ApiTest, RegistrationLeavesEmptyTextsAndAnEmptyCardListOut) {
  store::Computer computer;
  computer.SystemManufacturer = "Tolvane Labs";
  computer.SystemProductName = "Rig <1>";
  computer.MotherboardSerialNumber = "MB-1";
  auto id = service::TolvaneApiRegisterComputer("fake-service-token", computer);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, 4242);
  const std::string body =
      R"({"system_manufacturer":"Tolvane Labs","system_product_name":"Rig <1>",)"
      R"("motherboard_serial_number":"MB-1"})";
  EXPECT_EQ(Sent(ServiceEndpoint::kRegisterComputer),
            "POST /api/v3/computer HTTP/1.1\r\n" + Host() +
                "\r\nUser-Agent: TolvaneApp/5.0.39\r\nX-App-Version: 5.0.39\r\n"
                "Authorization: Token fake-service-token\r\nContent-Type: application/json\r\n"
                "Accept: application/json\r\n" +
                MarkedChunkedFraming(body.size()) + "\r\n\r\n" + body);

  // Every text and the cards, in their order.
  service_.ClearRequests();
  // Drops the values from the first half, so that each text below comes from the loop alone.
  computer = {};
  // The pointers follow the order in which the members appear in the request. Each text is set to
  // its own index, so the expected body reads "0" to "9" in sequence and two swapped fields would
  // show up at once.
  std::string* texts[] = {&computer.SystemManufacturer,
                          &computer.SystemProductName,
                          &computer.SystemVersion,
                          &computer.SystemSerialNumber,
                          &computer.SystemUUID,
                          &computer.SystemFamily,
                          &computer.MotherboardManufacturer,
                          &computer.MotherboardProductName,
                          &computer.MotherboardVersion,
                          &computer.MotherboardSerialNumber};
  for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = std::to_string(i);
  // Two cards with addresses that differ in the last byte show that the list keeps the order in
  // which it was filled.
  for (const char* mac : {"00:11:aa:bb:cc:dd", "00:11:aa:bb:cc:ee"}) {
    auto card = std::make_shared<store::NetworkCard>();
    card->MACAddress = mac;
    computer.Edges.NetworkCards.push_back(card);
  }
  ASSERT_TRUE(service::TolvaneApiRegisterComputer("fake-service-token", computer));
  EXPECT_THAT(Sent(ServiceEndpoint::kRegisterComputer),
              testing::EndsWith(
                  R"({"system_manufacturer":"0","system_product_name":"1","system_version":"2",)"
                  R"("system_serial_number":"3","system_uuid":"4","system_family":"5",)"
                  R"("motherboard_manufacturer":"6","motherboard_product_name":"7",)"
                  R"("motherboard_version":"8","motherboard_serial_number":"9","network_cards":)"
                  R"([{"mac_address":"00:11:aa:bb:cc:dd"},{"mac_address":"00:11:aa:bb:cc:ee"}]})"));
}

TEST_F(ApiTest, HeartbeatKeysAreInByteOrderAndRatesAreWholeMegahashes) {
  // The second card has no temperature, fan or power reading. Its entry in the expected body
  // therefore ends after the name instead of reporting zeros.
  std::vector<service::HeartbeatDevice> cards = {
      {.PCIID = 1, .Name = "GeForce RTX 3070", .Temp = 61, .Fan = 40, .Watts = 120},
      {.PCIID = 3, .Name = "Radeon RX 6600"},
  };
  // rvn (2) sums 1999999 H/s: the text "1"; xmr (1), the processor coin,
  // 5000 H/s: "0", with the "_gpu" suffix all the same.
  ASSERT_TRUE(
      service::TolvaneApiMonitoring("fake-service-token", 77, {{2, 1999999}, {1, 5000}}, cards));
  // Ordered by coin id, xmr (1) would come ahead of rvn (2); ordered by key text,
  // "hashrate_rvn_gpu" comes first. The rates are texts rather than numbers, and 1999999 H/s is
  // cut down to "1", not rounded up to "2".
  const std::string body =
      R"({"computer_id":77,"hashrate_rvn_gpu":"1","hashrate_xmr_gpu":"0","stats":[)"
      R"({"pci_id":1,"name":"GeForce RTX 3070","temp":61,"fan":40,"watts":120},)"
      R"({"pci_id":3,"name":"Radeon RX 6600"}]})";
  EXPECT_EQ(Sent(ServiceEndpoint::kHeartbeat),
            "POST /api/v1/stats/heartbeat HTTP/1.1\r\n" + Host() +
                "\r\nUser-Agent: TolvaneApp/5.0.39\r\nX-App-Version: 5.0.39\r\n"
                "Authorization: Token fake-service-token\r\nContent-Type: application/json\r\n"
                "Accept: application/json\r\nX-App-Computer-ID: 77\r\n" +
                MarkedChunkedFraming(body.size()) + "\r\n\r\n" + body);

  service_.ClearRequests();
  // With no cards the list is still sent as "stats":[], unlike the network cards of a
  // registration, which are left out when empty. A coin missing from the rates gets no key at all.
  ASSERT_TRUE(service::TolvaneApiMonitoring("fake-service-token", 77, {{1, 5000}}, {}));
  EXPECT_THAT(Sent(ServiceEndpoint::kHeartbeat),
              testing::EndsWith(R"({"computer_id":77,"hashrate_xmr_gpu":"0","stats":[]})"));
}

TEST_F(ApiTest, HeadersOfTheBodilessOperations) {
  // Each call goes to a different endpoint, so all six can run first and Sent still finds one
  // request per endpoint afterwards.
  ASSERT_TRUE(service::TolvaneApiMiningSettings("fake-service-token", 9));
  ASSERT_TRUE(service::TolvaneApiBalance("fake-service-token"));
  ASSERT_TRUE(service::TolvaneApiRates("fake-service-token", 9));
  ASSERT_TRUE(service::TolvaneApiCountry());
  ASSERT_TRUE(service::TolvaneApiLastVersion());
  ASSERT_TRUE(service::TolvaneApiSendComputerName("fake-service-token", 9, "rig-01"));
  const std::string common =
      Host() + "\r\nUser-Agent: TolvaneApp/5.0.39\r\nX-App-Version: 5.0.39\r\n";
  // A Content-Type is expected here although this GET has no body, and the computer id travels in
  // a header.
  EXPECT_EQ(Sent(ServiceEndpoint::kMiningSettings),
            "GET /api/v2/mining-settings HTTP/1.1\r\n" + common +
                "Authorization: Token fake-service-token\r\nContent-Type: application/json\r\n"
                "Accept: application/json\r\nX-App-Computer-ID: 9\r\n\r\n");
  // The balance request carries the token but neither an Accept nor a Content-Type header, so the
  // shared head cannot include them.
  EXPECT_EQ(Sent(ServiceEndpoint::kBalance), "GET /api/v1/balance HTTP/1.1\r\n" + common +
                                                 "Authorization: Token fake-service-token\r\n\r\n");
  EXPECT_EQ(Sent(ServiceEndpoint::kRates),
            "GET /api/v3/rates HTTP/1.1\r\n" + common +
                "Authorization: Token fake-service-token\r\nAccept: application/json\r\n"
                "X-App-Computer-ID: 9\r\n\r\n");
  // Country and last version are asked without a token, which is why the Authorization line is not
  // part of the common head either.
  EXPECT_EQ(Sent(ServiceEndpoint::kCountry),
            "GET /api/v3/country HTTP/1.1\r\n" + common + "Accept: application/json\r\n\r\n");
  EXPECT_EQ(Sent(ServiceEndpoint::kLastVersion),
            "GET /api/v3/last_version HTTP/1.1\r\n" + common + "Accept: application/json\r\n\r\n");
  // The name request is the one here that has a body; the computer id appears both in that body
  // and in the header.
  const std::string name_body = R"({"computer_id":9,"name":"rig-01"})";
  EXPECT_EQ(Sent(ServiceEndpoint::kComputerName),
            "PUT /api/v2/computer HTTP/1.1\r\n" + common +
                "Authorization: Token fake-service-token\r\nContent-Type: application/json\r\n"
                "Accept: application/json\r\nX-App-Computer-ID: 9\r\n" +
                MarkedChunkedFraming(name_body.size()) + "\r\n\r\n" + name_body);
}

TEST_F(ApiTest, StatusRules) {
  const std::string token = "fake-service-token";
  // One row per API function. The two flags hold the exceptions: accepts_created marks a call that
  // takes status 201 as success, and body_in_error is false where the error message must leave out
  // the reply body.
  struct Operation {
    const char* name;
    ServiceEndpoint endpoint;
    std::function<tolvane::Status()> call;
    bool accepts_created = false;
    bool body_in_error = true;
  };
  // Reduces results of different types to one Status, keeping the error and dropping the value, so
  // that all rows fit the same function type. Calls that already return a Status are used without
  // it.
  auto status = [](auto result) -> tolvane::Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The trailing booleans fill accepts_created and then body_in_error. Coefficients and balance
  // share one endpoint, so a reply forced for the first would also reach the second if it were
  // left in place.
  const Operation operations[] = {
      {"login", ServiceEndpoint::kLogin,
       [&] { return status(service::TolvaneApiLogin("u", "p", "")); }},
      {"registration", ServiceEndpoint::kRegisterComputer,
       [&] { return status(service::TolvaneApiRegisterComputer(token, {})); }, true},
      {"computer name", ServiceEndpoint::kComputerName,
       [&] { return service::TolvaneApiSendComputerName(token, 1, "n"); }},
      {"mining settings", ServiceEndpoint::kMiningSettings,
       [&] { return status(service::TolvaneApiMiningSettings(token, 1)); }},
      {"coefficients", ServiceEndpoint::kBalance,
       [&] { return status(service::TolvaneApiCoinProfitabilities(token)); }, false, false},
      {"balance", ServiceEndpoint::kBalance,
       [&] { return status(service::TolvaneApiBalance(token)); }, false, false},
      {"heartbeat", ServiceEndpoint::kHeartbeat,
       [&] { return service::TolvaneApiMonitoring(token, 1, {}, {}); }},
      {"rates", ServiceEndpoint::kRates,
       [&] { return status(service::TolvaneApiRates(token, 1)); }},
      {"country", ServiceEndpoint::kCountry, [&] { return status(service::TolvaneApiCountry()); }},
      {"last version", ServiceEndpoint::kLastVersion,
       [&] { return status(service::TolvaneApiLastVersion()); }},
  };
  for (const Operation& op : operations) {
    // The assertions below are the same for each row, so the trace adds the operation's name to a
    // failure.
    SCOPED_TRACE(op.name);
    // 200 with the service's own reply.
    service_.Update([](fakes::ServiceState& s) { s.registration_status = 200; });
    // Clears any forced reply on this endpoint before the success case is tried.
    service_.Recover(op.endpoint);
    EXPECT_TRUE(op.call());

    // 201: registration alone takes it (with its normal reply).
    service_.Update([](fakes::ServiceState& s) { s.registration_status = 201; });
    if (op.accepts_created) {
      EXPECT_TRUE(op.call());
    } else {
      // The fake is forced to answer 201 here, because registration_status concerns registration
      // alone. The short body "{}" makes it visible whether the error message quotes the reply.
      service_.Fail(op.endpoint, 201, "{}");
      auto created = op.call();
      // error() may be read only when the result holds no value, so this has to stop the test
      // instead of merely recording the failure.
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().Message(),
                op.body_in_error ? "API request failed with status code: 201, body: {}"
                                 : "API request failed with status code: 201");
    }

    // 500 "busy": the body is named, except on the balance endpoint.
    service_.Fail(op.endpoint, 500, "busy");
    auto failed = op.call();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), op.body_in_error
                                            ? "API request failed with status code: 500, body: busy"
                                            : "API request failed with status code: 500");
    // Leaves the endpoint answering normally for the next row, which may use the same one.
    service_.Recover(op.endpoint);
  }
}

TEST_F(ApiTest, CoefficientsAreScaledPerCoin) {
  // The values sent are chosen so that each coin ends at 2.5, which shows its divisor: 2500 / 1000
  // for xel, 250 / 100 for xmr, zeph and sal, and 2500000 / 1000000 for rvn and erg.
  struct Case {
    std::string coin;
    double sent;
  } cases[] = {{"xel", 2500}, {"xmr", 250},     {"zeph", 250},
               {"sal", 250},  {"rvn", 2500000}, {"erg", 2500000}};
  service_.Update([&](fakes::ServiceState& s) {
    // The fake's own coefficients have to go first, or the size check below would count coins that
    // are not in the table.
    s.coefficients.clear();
    for (const Case& c : cases) s.coefficients[c.coin] = c.sent;
  });
  auto coefficients = service::TolvaneApiCoinProfitabilities("fake-service-token");
  ASSERT_TRUE(coefficients) << coefficients.error().Message();
  // The first entry also holds "balance", "withdrawable" and "currency":
  // no coefficient comes of them.
  EXPECT_EQ(coefficients->size(), std::size(cases));
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(coefficients->at(c.coin), 2.5) << c.coin;
}

TEST_F(ApiTest, BalanceTakesTheFirstEntryOnlyWhenItIsUsd) {
  // The currency is compared exactly, so "usd" is refused even though its amounts are valid. In
  // the second case the EUR entry with 9 must not affect the result, and the unknown member "x" is
  // ignored. An empty optional marks a case that must fail with the given error.
  struct Case {
    const char* reply;
    std::optional<std::pair<double, double>> amounts;
    const char* error;
  } cases[] = {
      {R"({"currency_info":[{"currency":"usd","balance":1,"withdrawable":1}]})", std::nullopt,
       "unexpected currency: usd"},
      {R"({"currency_info":[{"currency":"USD","balance":1.5,"withdrawable":0.5,"x":[]},)"
       R"({"currency":"EUR","balance":9,"withdrawable":9}]})",
       std::make_pair(1.5, 0.5), ""},
      {R"({"currency_info":[]})", std::nullopt, "no currency info in the response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    service_.Override(ServiceEndpoint::kBalance, CannedReply::Json(c.reply));
    auto balance = service::TolvaneApiBalance("fake-service-token");
    if (c.amounts) {
      ASSERT_TRUE(balance) << balance.error().Message();
      EXPECT_EQ(balance->Total, c.amounts->first);
      EXPECT_EQ(balance->Withdrawable, c.amounts->second);
    } else {
      ASSERT_FALSE(balance);
      EXPECT_EQ(balance.error().Message(), c.error);
    }
  }
  // The last override, with the empty currency list, is still in force. The coefficients are read
  // from the same endpoint and must fail with the same message.
  auto coefficients = service::TolvaneApiCoinProfitabilities("fake-service-token");
  ASSERT_FALSE(coefficients);
  EXPECT_EQ(coefficients.error().Message(), "no currency info in the response");
}

TEST_F(ApiTest, MiningSettingsAreFlattenedUnderTheirCoins) {
  // The outer key names the coin: the inner "coin":"other" must lose to "rvn". The unknown "extra"
  // is ignored, and "erg":null adds nothing instead of failing, so two rvn pools and one xmr pool
  // make three settings.
  service_.Override(ServiceEndpoint::kMiningSettings,
                    CannedReply::Json(R"({"rvn":[{"coin":"other","algorithm":"kawpow","pool":"a",)"
                                      R"("port":1,"ssl_port":2,"password":"x","wallet":"W",)"
                                      R"("worker_id":"w","extra":true},{"pool":"b","port":2}],)"
                                      R"("xmr":[{"pool":"c","port":3}],"erg":null})"));
  auto settings = service::TolvaneApiMiningSettings("fake-service-token", 1);
  ASSERT_TRUE(settings) << settings.error().Message();
  // Stops on a wrong count, since the checks below index up to element 2.
  ASSERT_EQ(settings->size(), 3u);
  const service::PoolSetting& first = (*settings)[0];
  EXPECT_EQ(first.Coin, "rvn");
  EXPECT_EQ(first.Algorithm, "kawpow");
  EXPECT_EQ(first.Host, "a");
  EXPECT_EQ(first.Port, 1);
  EXPECT_EQ(first.SSLPort, 2);
  EXPECT_EQ(first.Password, "x");
  EXPECT_EQ(first.Wallet, "W");
  EXPECT_EQ(first.WorkerID, "w");
  EXPECT_EQ((*settings)[1].Coin, "rvn");
  EXPECT_EQ((*settings)[1].Host, "b");
  EXPECT_EQ((*settings)[2].Coin, "xmr");
  EXPECT_EQ((*settings)[2].Port, 3);
}

TEST_F(ApiTest, CountryRatesAndReleasesAsTheServiceWritesThem) {
  auto country = service::TolvaneApiCountry();
  ASSERT_TRUE(country);
  EXPECT_EQ(*country, "DE");  // upper case kept
  // A null country and a missing one both count as a successful reply with no country, which is
  // different from a failed call: the outer result holds a value and the inner optional is empty.
  for (const char* reply : {R"({"country":null})", "{}"}) {
    service_.Override(ServiceEndpoint::kCountry, CannedReply::Json(reply));
    country = service::TolvaneApiCountry();
    ASSERT_TRUE(country);
    EXPECT_EQ(*country, std::nullopt) << reply;
  }

  service_.Update([](fakes::ServiceState& s) { s.rates = {{"USD", 1}, {"kzt", 450}}; });
  auto rates = service::TolvaneApiRates("fake-service-token", 1);
  ASSERT_TRUE(rates);
  // The keys keep the letter case of the reply. In byte order upper-case letters come before
  // lower-case ones, so "USD" precedes "kzt".
  EXPECT_THAT(*rates, ElementsAre(Pair("USD", 1), Pair("kzt", 450)));

  auto versions = service::TolvaneApiLastVersion();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->Beta.Version, "5.1.0-beta.1");
  EXPECT_EQ(versions->Stable.Version, "5.0.40");
  EXPECT_EQ(versions->Stable.Changelog, "Stable changes");
  EXPECT_EQ(versions->Stable.UrlOrigin, "https://origin.test/stable.exe");
  EXPECT_EQ(versions->Stable.UrlCDN, "https://cdn.test/stable.exe");
}

TEST_F(ApiTest, RepliesOfTheWrongShapeFail) {
  // The replies range from well-formed JSON of the wrong type to text that is no JSON at all. They
  // include a number as country, a rate written as text, a fractional computer id, an object where
  // a list of pools belongs, and an empty body. None may be converted or replaced by a default.
  struct Case {
    ServiceEndpoint endpoint;
    const char* reply;
    std::function<bool()> call;
  } cases[] = {
      {ServiceEndpoint::kCountry, "[]", [] { return service::TolvaneApiCountry().has_value(); }},
      {ServiceEndpoint::kCountry, R"({"country":49})",
       [] { return service::TolvaneApiCountry().has_value(); }},
      {ServiceEndpoint::kRates, R"({"USD":"1"})",
       [] { return service::TolvaneApiRates("fake-service-token", 1).has_value(); }},
      {ServiceEndpoint::kRegisterComputer, R"({"computer_id":1.5})",
       [] { return service::TolvaneApiRegisterComputer("fake-service-token", {}).has_value(); }},
      {ServiceEndpoint::kMiningSettings, R"({"rvn":{"pool":"a"}})",
       [] { return service::TolvaneApiMiningSettings("fake-service-token", 1).has_value(); }},
      {ServiceEndpoint::kLogin, "not json",
       [] { return service::TolvaneApiLogin("u", "p", "").has_value(); }},
      {ServiceEndpoint::kLogin, "",
       [] { return service::TolvaneApiLogin("u", "p", "").has_value(); }},
  };
  for (const Case& c : cases) {
    service_.Override(c.endpoint, CannedReply::Json(c.reply));
    EXPECT_FALSE(c.call()) << c.reply;
  }
  // One value is read; what follows it is not.
  service_.Override(ServiceEndpoint::kLogin, CannedReply::Json(R"({"token":"t"} trailing)"));
  // The comparison holds only if the call succeeded and its token equals "t", so no separate
  // success check is needed.
  EXPECT_EQ(service::TolvaneApiLogin("u", "p", ""), "t");
}

TEST_F(ApiTest, ALoginReplyWithoutAUsableTokenIsRefused) {
  // A null token, a missing one, an empty one and a reply that is just null all give the same
  // message. In the last case the raw string leaves \r\n to the JSON parser, so the check has to
  // look at the decoded token, not at the reply text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"token":null})", "invalid reply: \"token\": missing or empty"},
      {R"({})", "invalid reply: \"token\": missing or empty"},
      {R"({"token":""})", "invalid reply: \"token\": missing or empty"},
      {"null", "invalid reply: \"token\": missing or empty"},
      {R"({"token":"a\r\nX-Injected: 1"})", "invalid reply: \"token\": holds a control character"},
  };
  for (const auto& [reply, error] : cases) {
    service_.Override(ServiceEndpoint::kLogin, CannedReply::Json(reply));
    auto token = service::TolvaneApiLogin("u", "p", "");
    ASSERT_FALSE(token) << reply;
    EXPECT_EQ(token.error().Message(), error) << reply;
  }
}

// The token goes into every later request's header line: any control
// character in it, not only a line end, is refused.
TEST_F(ApiTest, ATokenHoldingAnyControlCharacterIsRefused) {
  // The doubled backslashes put a JSON escape into the reply, so the body stays valid JSON and the
  // control character appears only after parsing. The table includes both ends of the range 0x00
  // to 0x1f, and DEL at 0x7f.
  const std::pair<const char*, const char*> refused[] = {
      {"NUL", "\\u0000"}, {"TAB", "\\t"},     {"ESC", "\\u001b"}, {"DEL", "\\u007f"},
      {"CR", "\\r"},      {"LF", "\\n"},      {"US", "\\u001f"},
  };
  for (const auto& [name, escape] : refused) {
    // The character is placed at the front, in the middle and at the end, so a check of just one
    // position, or one that stops at a NUL, would be noticed.
    for (const std::string& token : {std::string(escape) + "abc", "ab" + std::string(escape) + "c",
                                     "abc" + std::string(escape)}) {
      service_.Override(ServiceEndpoint::kLogin,
                        CannedReply::Json(R"({"token":")" + token + R"("})"));
      auto taken = service::TolvaneApiLogin("u", "p", "");
      ASSERT_FALSE(taken) << name << " in " << token;
      EXPECT_EQ(taken.error().Message(), "invalid reply: \"token\": holds a control character")
          << name << " in " << token;
    }
  }
  // Printable text beyond ASCII is no control character.
  service_.Override(ServiceEndpoint::kLogin, CannedReply::Json(R"({"token":"a b~\u00e9"})"));
  // In UTF-8 the last letter is the bytes 0xc3 0xa9. Where char is signed these are negative, so a
  // plain "less than 0x20" test would wrongly refuse them.
  EXPECT_EQ(service::TolvaneApiLogin("u", "p", ""), "a b~\u00e9");
}

TEST_F(ApiTest, CertificateOfAnotherAuthorityIsRefused) {
  const auto& stranger = fakes::TestAuthority::Stranger();
  // The constructor added the shared authority's CA file, not the stranger's, so this server's
  // certificate has no trusted issuer for the client.
  fakes::FakeService impostor(
      fakes::FakeServer::Options::Tls(stranger.server_cert_file, stranger.server_key_file));
  Point(impostor.Origin());
  auto country = service::TolvaneApiCountry();
  ASSERT_FALSE(country);
  EXPECT_THAT(country.error().Message(), testing::HasSubstr("/api/v3/country"));
  // The handshake comes before the HTTP request, so a refused certificate must leave the server
  // with no recorded request.
  EXPECT_TRUE(impostor.Requests().empty()) << "nothing was sent past the handshake";
}

TEST_F(ApiTest, SilentServiceFailsWithinTheTimeOut) {
  // Only the overall limit is shortened; the connect limit stays at 5s. The service accepts the
  // call but holds back its reply, so the overall limit is the one that ends it.
  Point(service_.Origin(), 300ms);
  service_.Hang(ServiceEndpoint::kCountry);
  auto started = std::chrono::steady_clock::now();
  auto country = service::TolvaneApiCountry();
  ASSERT_FALSE(country);
  EXPECT_THAT(country.error().Message(), testing::HasSubstr("GET"));
  // Far below the fake's own life: the client gave up, not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  service_.Recover(ServiceEndpoint::kCountry);
  // A timed-out call must not spoil the client for later ones, even with the short limit still
  // configured.
  EXPECT_TRUE(service::TolvaneApiCountry()) << "the next call goes through";
}

TEST_F(ApiTest, PlainHttpOnlyToLoopback) {
  // Default options start the fake without TLS, and its loopback address makes plain http
  // acceptable.
  fakes::FakeService plain(fakes::FakeServer::Options{});
  Point(plain.Origin());
  EXPECT_TRUE(service::TolvaneApiCountry());
  // An http address that is not loopback is never asked.
  Point("http://example.invalid");
  auto refused = service::TolvaneApiCountry();
  ASSERT_FALSE(refused);
  // The error names the full URL, so a refused call can be told apart from one to the fake.
  EXPECT_THAT(refused.error().Message(),
              testing::HasSubstr("http://example.invalid/api/v3/country"));
}

}  // namespace
