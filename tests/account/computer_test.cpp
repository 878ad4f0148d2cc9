// The computer row that stands for this machine: its identity, its
// registration with the service, its country, and what the web interface
// shows for it.
#include "daemon/account/computer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/account/locale.h"
#include "tests/support/service_fixture.h"

namespace {

using fakes::ServiceEndpoint;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::FakeSystem;

// Runs the computer code against a made-up machine. A test changes the texts or adapters in
// `system_`, calls Pass as the daemon's next look at the machine, and compares the computer's id
// with the earlier one.
class ComputerTest : public testing_support::ServiceStoreTest {
 protected:
  ComputerTest() {
    system_.texts.manufacturer = "Tolvane Labs";
    system_.texts.model = "Rig 9000";
    system_.texts.uuid = "4c4c4544";
    // The serial numbers stay absent: empty texts.
  }

  // Replaces the whole list and names adapters by position: an address that is eth1 in {a, b}
  // becomes eth0 in {b, c}. Finding the computer again therefore cannot rest on the adapter's
  // name.
  void Adapters(std::vector<std::string> addresses) {
    system_.adapters.clear();
    for (size_t i = 0; i < addresses.size(); ++i) {
      system_.adapters.push_back({"eth" + std::to_string(i), addresses[i]});
    }
  }

  // The computer of this pass, created when missing.
  std::shared_ptr<store::Computer> Pass() {
    // A failure marks the test as failed but does not stop it, and gives null; check the result
    // before using it.
    auto computer = account::UpdateComputer(client_, session_, clock_, system_);
    EXPECT_TRUE(computer) << computer.error().Message();
    return computer ? *computer : nullptr;
  }

  std::vector<std::string> Cards() {
    return Rows("SELECT computer_id, mac_address FROM network_card ORDER BY id");
  }

  // What the machine reports. A non-empty `failure` makes its queries fail with that text.
  FakeSystem system_;
};

TEST_F(ComputerTest, SameComputerWhileOneMacAddressStays) {
  LogIn();
  // The mixed case is deliberate: addresses are stored in lower case with colons, so 0011AABBCCDD
  // becomes 00:11:aa:bb:cc:dd.
  const std::string a = "0011AABBCCDD", b = "0011aabbccee", c = "0011AABBCCFF";
  Adapters({a, b});
  auto first = Pass();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "rig-01");
  EXPECT_THAT(Cards(), ElementsAre("1|00:11:aa:bb:cc:dd", "1|00:11:aa:bb:cc:ee"));
  ASSERT_EQ(first->Edges.NetworkCards.size(), 2u);

  // Unchanged, then overlapping: found again, nothing written.
  for (std::vector<std::string> macs : {std::vector{a, b}, std::vector{b, c}}) {
    Adapters(macs);
    ClearLog();
    auto again = Pass();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, first->ID);
    // Still a and b: the new address c is not added to the computer that was found.
    EXPECT_EQ(again->Edges.NetworkCards.size(), 2u);
    for (const auto& text : Texts()) EXPECT_THAT(text, testing::Not(HasSubstr("INSERT")));
  }

  // Every card replaced: a new computer, which the service must learn of.
  Adapters({c});
  // Since c was not stored when it was seen beside b, it matches no card now, and a second
  // computer is made. Its service id of 0 means not registered.
  auto replaced = Pass();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->ID, first->ID);
  EXPECT_EQ(replaced->ServerComputerID, 0);
  EXPECT_THAT(Rows("SELECT count(*) FROM computer"), ElementsAre("2"));
}

TEST_F(ComputerTest, TextsAndUserDecideWithoutCards) {
  LogIn("alice");
  auto first = Pass();
  ASSERT_TRUE(first);
  EXPECT_EQ(Pass()->ID, first->ID);
  // Empty texts are stored as empty texts, not as NULL.
  EXPECT_THAT(
      Rows("SELECT system_serial_number IS NULL, quote(system_serial_number) FROM computer"),
      ElementsAre("0|''"));

  // Without cards to go by, one differing text is enough to make another computer.
  system_.texts.model = "Rig 9001";
  EXPECT_NE(Pass()->ID, first->ID);

  // The texts are those of the first computer again, so only the user differs: a computer is not
  // shared between users.
  system_.texts.model = "Rig 9000";
  LogIn("bob");
  auto bobs = Pass();
  EXPECT_NE(bobs->ID, first->ID);
  EXPECT_THAT(
      Rows("SELECT u.username FROM computer c JOIN user u ON u.id = c.user_id ORDER BY c.id"),
      ElementsAre("alice", "alice", "bob"));
}

TEST_F(ComputerTest, AdapterWithAnUndecodableAddressIsSkippedWithOneLine) {
  LogIn();
  // One good address and four bad ones. 00-11 has a character that is no hex digit, and eth3 has
  // 11 digits, so neither decodes. ib0 decodes to 8 bytes and eth2 to none, where 6 are needed.
  // Decoding comes before the length check, which decides the message each one gets.
  system_.adapters = {{"eth0", "0011AABBCCDD"},
                      {"wlan0", "00-11"},
                      {"ib0", "80000207FE800000"},
                      {"eth2", ""},
                      {"eth3", "0011AABBCCD"}};
  auto cards = account::SystemNetworkCards(system_);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].MACAddress, "00:11:aa:bb:cc:dd");
  EXPECT_THAT(LogLines(),
              ElementsAre("skipping network adapter wlan0: failed to decode MAC address: invalid "
                          "byte: U+002D '-'",
                          "skipping network adapter ib0: invalid MAC address length: "
                          "80000207FE800000",
                          "skipping network adapter eth2: invalid MAC address length: ",
                          "skipping network adapter eth3: failed to decode MAC address: odd "
                          "length hex string"));
  EXPECT_TRUE(Pass()) << "the others still identify the machine";
}

TEST_F(ComputerTest, FailuresNameTheirStep) {
  // Nobody is logged in either, yet the system's error is the one reported: the machine is read
  // before the session is looked at.
  system_.failure = "no firmware";
  auto failed = account::UpdateComputer(client_, session_, clock_, system_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get system computer: no firmware");

  system_.failure.clear();
  failed = account::UpdateComputer(client_, session_, clock_, system_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get or create computer: no active user session");

  // Two adapters of one address: the second card breaks the unique pair,
  // and the computer is found through the first next time.
  LogIn();
  // Both spellings come to 00:11:aa:bb:cc:dd once stored, so the second insert repeats a pair of
  // computer and address.
  Adapters({"0011AABBCCDD", "0011aabbccdd"});
  failed = account::UpdateComputer(client_, session_, clock_, system_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              testing::StartsWith("failed to get or create computer: failed to create network "
                                  "card: store: constraint failed"));
  // The failed pass left the computer and its first card in the database. This pass finds them by
  // that card and inserts nothing, so the duplicate adapter no longer fails it.
  auto found = Pass();
  ASSERT_TRUE(found);
  EXPECT_THAT(Cards(), ElementsAre(std::to_string(found->ID) + "|00:11:aa:bb:cc:dd"));
}

TEST_F(ComputerTest, RegistrationStoresTheServiceIdAndTheNameFollows) {
  auto session = LogIn();
  Adapters({"0011AABBCCDD"});
  auto computer = Pass();
  ASSERT_TRUE(computer);

  // Not registered yet: no name is sent.
  EXPECT_TRUE(account::SendComputerName(*session, *computer));
  EXPECT_TRUE(service_.Requests(ServiceEndpoint::kComputerName).empty());

  auto registered = account::RegisterComputer(client_, *session, *computer);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_EQ((*registered)->ServerComputerID, 4242);
  EXPECT_THAT(Rows("SELECT server_computer_id FROM computer"), ElementsAre("4242"));
  EXPECT_THAT(service_.Requests(ServiceEndpoint::kRegisterComputer).at(0).body,
              HasSubstr(R"("network_cards":[{"mac_address":"00:11:aa:bb:cc:dd"}])"));

  // Uses the computer that the registration returned, as it carries the service's id 4242; with an
  // id of 0 the call would succeed without sending anything.
  ASSERT_TRUE(account::SendComputerName(*session, **registered));
  auto named = service_.Requests(ServiceEndpoint::kComputerName);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].body, R"({"computer_id":4242,"name":"rig-01"})");

  service_.Fail(ServiceEndpoint::kRegisterComputer, 500, "down");
  auto failed = account::RegisterComputer(client_, *session, *computer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to register computer: API request failed with status code: 500, body: down");
}

TEST_F(ComputerTest, CountryIsStampedBeforeTheServiceIsAsked) {
  LogIn();
  auto computer = Pass();
  ASSERT_TRUE(computer);
  EXPECT_EQ(account::ComputerIPCountryLastUpdatedAt(client_, *computer), std::nullopt);

  auto updated = account::ComputerUpdateCountry(client_, clock_, *computer);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ((*updated)->IPCountry, "de");
  EXPECT_EQ(account::ComputerIPCountryLastUpdatedAt(client_, *computer), now_);

  // A failed call keeps the new stamp and the old country.
  now_ += 5000;
  service_.Fail(ServiceEndpoint::kCountry, 502, "bad gateway");
  auto failed = account::ComputerUpdateCountry(client_, clock_, *computer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to get computer country: API request failed with status code: 502, body: bad "
            "gateway");
  // The country is from the first call, the stamp from the failed one: 1700000000000 + 5000. The
  // stamp tells when the service was last asked, not when it last answered.
  EXPECT_THAT(Rows("SELECT ip_country, ip_country_updated_at FROM computer"),
              ElementsAre("de|1700000005000"));

  // No country in the reply: the old one stays, the stamp moves.
  now_ += 5000;
  service_.Recover(ServiceEndpoint::kCountry);
  service_.Update([](fakes::ServiceState& s) { s.country.reset(); });
  // A reply without a country is a success, unlike the 502 above, but neither clears the stored
  // country.
  updated = account::ComputerUpdateCountry(client_, clock_, *computer);
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)->IPCountry, "de");
  EXPECT_EQ((*updated)->IPCountryUpdatedAt, 1'700'000'010'000);
}

TEST_F(ComputerTest, DisplayCurrencyFollowsTheFirstCountryTheServiceNames) {
  struct Case {
    const char* country;
    const char* currency;
  } table[] = {{"de", "eur"}, {"sk", "eur"}, {"hr", "usd"},  {"us", "usd"}, {"gb", "gbp"},
               {"kz", "kzt"}, {"", "usd"},   {"deu", "usd"}, {"DE", "usd"}};
  // The lookup wants two lower-case letters: "deu" and "DE" fall back to usd just as an empty
  // country does.
  for (const Case& c : table)
    EXPECT_EQ(account::CountryCurrency(c.country), c.currency) << c.country;

  account::CountrySlot country;
  // The service does not know yet: "usd", and it is asked again next time.
  service_.Update([](fakes::ServiceState& s) { s.country.reset(); });
  // The fallback is not put in the slot; otherwise the later calls would never reach the service.
  EXPECT_EQ(account::DisplayCurrency(country), "usd");
  service_.Fail(ServiceEndpoint::kCountry, 500, "busy");
  EXPECT_EQ(account::DisplayCurrency(country), "usd");
  EXPECT_THAT(LogLines(), testing::Contains("failed to get country: API request failed with status "
                                            "code: 500, body: busy"));
  service_.Recover(ServiceEndpoint::kCountry);
  service_.Update([](fakes::ServiceState& s) { s.country = "DE"; });
  // The reply's "DE" is put in lower case before it is kept and looked up; as it stands the table
  // would give usd.
  EXPECT_EQ(account::DisplayCurrency(country), "eur");
  ASSERT_TRUE(country.load());
  EXPECT_EQ(*country.load(), "de");

  // Once known it stays for the life of the daemon.
  service_.Update([](fakes::ServiceState& s) { s.country = "HR"; });
  EXPECT_EQ(account::DisplayCurrency(country), "eur");
  // Three requests for four calls: no country, the failure, and "DE". The fourth was answered from
  // the slot.
  EXPECT_EQ(service_.Requests(ServiceEndpoint::kCountry).size(), 3u);

  // An empty slot asks the service afresh and gets "HR", so the known country belongs to the slot
  // and is not shared between slots.
  account::CountrySlot croatia;
  EXPECT_EQ(account::DisplayCurrency(croatia), "usd");
}

TEST_F(ComputerTest, LanguageIsTheCultureName) {
  EXPECT_EQ(account::Language(system_), "en-US");
  // The error is passed on with its step named, and no default language takes its place.
  system_.failure = "no shell";
  auto failed = account::Language(system_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get culture: no shell");
}

}  // namespace
