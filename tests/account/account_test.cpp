// Users, sessions, the balance and the currency rates over a real database,
// with the fake service answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "daemon/account/balance.h"
#include "daemon/account/currency.h"
#include "daemon/account/session.h"
#include "tests/support/service_fixture.h"

namespace {

using fakes::ServiceEndpoint;
using testing::ElementsAre;
using testing::Pair;

// Adds nothing to the base, which supplies the database client, the session slot, the fake service
// and the clock. Stored stamps follow `now_`, so a test moves it to tell one write from the next.
class AccountTest : public testing_support::ServiceStoreTest {};

TEST_F(AccountTest, NewestOpenSessionIsActiveAndLogoutEndsThemAll) {
  auto first = LogIn("alice");
  now_ += 1000;
  auto second = LogIn("alice");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(session_.load());
  EXPECT_EQ(session_.load()->ID, second->ID);
  EXPECT_EQ(session_.load()->AuthToken, "fake-service-token");
  ASSERT_TRUE(session_.load()->Edges.User);
  EXPECT_EQ(session_.load()->Edges.User->Username, "alice");
  // The token is sealed at rest.
  EXPECT_THAT(Rows("SELECT auth_token FROM session"),
              testing::Each(testing::Not(testing::HasSubstr("fake-service-token"))));

  // With the step between the logins this makes 1700000000000 + 1000 + 1000, the end that both
  // rows must show.
  now_ += 1000;
  ASSERT_TRUE(account::EndUserSessions(client_, clock_));
  EXPECT_THAT(Rows("SELECT id, ended_at, auth_token IS NULL FROM session ORDER BY id"),
              ElementsAre(std::to_string(first->ID) + "|1700000002000|1",
                          std::to_string(second->ID) + "|1700000002000|1"));
  // Ending the sessions is not given the slot, so a load has to bring `session_` in line with the
  // table. Finding no open session is a success that empties the slot.
  ASSERT_TRUE(account::LoadUserSession(client_, session_));
  EXPECT_EQ(session_.load(), nullptr);
  auto balance = account::GetBalance(client_, session_);
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().Message(), "no active user session");
  EXPECT_TRUE(account::EndUserSessions(client_, clock_)) << "nothing open is no failure";
}

TEST_F(AccountTest, ASessionWhoseTokenNoLongerUnsealsIsNoSession) {
  // A working session, then one stored under a key that is gone since.
  LogIn("alice");
  ASSERT_TRUE(session_.load());
  // The first session is still open in the table. The loads below must not fall back to it: the
  // unreadable session leaves the user logged out instead of being passed over.
  db_.PlantSession(501, session_.load()->UserID,
                   testing_support::SealedUnderLostKey("fake-service-token"));
  ClearLogLines();
  // Three loads against one expected log line: a session is complained about once, not at every
  // load.
  for (int load = 0; load < 3; ++load) {
    ASSERT_TRUE(account::LoadUserSession(client_, session_));
    EXPECT_EQ(session_.load(), nullptr);
  }
  EXPECT_THAT(LogLines(), ElementsAre("stored session 501 cannot be read; log in again"));
  auto balance = account::GetBalance(client_, session_);
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().Message(), "no active user session");

  // A new login is the active session again.
  LogIn("alice");
  ASSERT_TRUE(session_.load());
  EXPECT_EQ(session_.load()->AuthToken, "fake-service-token");
}

TEST_F(AccountTest, UsersAreFoundByTheirExactName) {
  // One spelling used twice shares a user row and adds two sessions, hence Alice|2; a difference
  // in case alone makes another user, hence alice|1.
  LogIn("Alice");
  LogIn("Alice");
  LogIn("alice");
  EXPECT_THAT(Rows("SELECT u.username, count(s.id) FROM user u JOIN session s ON s.user_id = u.id "
                   "GROUP BY u.id ORDER BY u.id"),
              ElementsAre("Alice|2", "alice|1"));
}

TEST_F(AccountTest, BalanceIsOneRowPerUserUpdatedInPlace) {
  LogIn();
  EXPECT_EQ(account::BalanceLastUpdatedAt(client_, session_), std::nullopt);
  ASSERT_TRUE(account::UpdateBalance(client_, session_, clock_));
  now_ += 60'000;
  service_.Update([](fakes::ServiceState& s) {
    s.balance = 20;
    s.withdrawable = 15.5;
  });
  ASSERT_TRUE(account::UpdateBalance(client_, session_, clock_));
  // The second refresh overwrote the first one's row: a single row, stamped 1700000000000 + 60000.
  EXPECT_THAT(Rows("SELECT total, withdrawable, updated_at FROM balance"),
              ElementsAre("20|15.5|1700000060000"));
  EXPECT_EQ(account::BalanceLastUpdatedAt(client_, session_), 1'700'000'060'000);

  // Another user starts without a balance of their own.
  LogIn("bob");
  // Success with a null pointer means a logged-in user with no stored balance, unlike the error
  // given when nobody is logged in. Check both before reading the amounts.
  auto balance = account::GetBalance(client_, session_);
  ASSERT_TRUE(balance);
  EXPECT_EQ(*balance, nullptr);
}

TEST_F(AccountTest, LogoutSeenByAnotherTaskStopsTheBalanceRefresh) {
  LogIn();
  // A web route loaded the session after a logout: the slot is empty now.
  ASSERT_TRUE(account::EndUserSessions(client_, clock_));
  ASSERT_TRUE(account::LoadUserSession(client_, session_));
  // Covers both ways to a stored balance: asking the service, and being handed the amounts. Each
  // has to check the session itself, as a logout may come just before the call.
  std::function<tolvane::Status()> refreshes[] = {
      [&] { return account::UpdateBalance(client_, session_, clock_); },
      [&] {
        return account::BalanceUpdateOrCreate(client_, session_, clock_, {1, 1});
      },
  };
  for (const auto& refresh : refreshes) {
    auto done = refresh();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "no active user session");
  }
  // The session is checked before the service is asked, so no request goes out.
  EXPECT_TRUE(service_.Requests(ServiceEndpoint::kBalance).empty());
  EXPECT_THAT(Rows("SELECT count(*) FROM balance"), ElementsAre("0"));
}

TEST_F(AccountTest, RatesAreAppendedForTheCodesTheReplyNamesInUpperCase) {
  auto session = LogIn();
  store::Computer computer;
  computer.ServerComputerID = 4242;
  EXPECT_EQ(account::CurrencyRatesLastUpdatedAt(client_), std::nullopt);
  EXPECT_THAT(*account::CurrencyRates(client_), testing::IsEmpty());
  // Id 13 is kzt. A currency without a stored rate reads as 0 here, whereas CurrencyRates leaves
  // it out.
  EXPECT_EQ(account::LatestCurrencyRate(client_, 13), 0.0);

  // XYZ is not a known currency: it is passed over without failing the update, so three codes add
  // two rows.
  service_.Update([](fakes::ServiceState& s) { s.rates = {{"USD", 1}, {"KZT", 450}, {"XYZ", 7}}; });
  ASSERT_TRUE(account::CurrencyRatesUpdate(client_, clock_, *session, computer));
  now_ += 900'000;
  // No KZT this time; codes in lower case count for nothing.
  service_.Update([](fakes::ServiceState& s) { s.rates = {{"USD", 1.5}, {"eur", 0.9}}; });
  ASSERT_TRUE(account::CurrencyRatesUpdate(client_, clock_, *session, computer));

  // Updates append, so the first usd rate stays beside the second.
  EXPECT_THAT(Rows("SELECT c.name, r.rate, r.updated_at FROM currency_rate r JOIN currency c ON "
                   "c.id = r.currency_id ORDER BY r.id"),
              ElementsAre("usd|1|1700000000000", "kzt|450|1700000000000", "usd|1.5|1700000900000"));
  // The latest rate is picked for each currency, not from the latest reply: kzt still reads 450
  // although the second reply did not name it.
  EXPECT_THAT(*account::CurrencyRates(client_), ElementsAre(Pair("kzt", 450), Pair("usd", 1.5)));
  EXPECT_EQ(account::LatestCurrencyRate(client_, 2), 1.5);
  EXPECT_EQ(account::LatestCurrencyRate(client_, 13), 450.0);
  EXPECT_EQ(account::CurrencyRatesLastUpdatedAt(client_), 1'700'000'900'000);
  auto rates = service_.Requests(ServiceEndpoint::kRates);
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back().Header("X-App-Computer-ID"), "4242");
}

// A rate is what a dollar is worth in the currency: a negative one would
// turn every earning negative. It is refused with one log line and the
// currency keeps its stored rate, while the rest of the reply counts; 0 is
// a currency without a rate and is taken.
TEST_F(AccountTest, ANegativeRateIsRefusedAndTheStoredOneStays) {
  auto session = LogIn();
  store::Computer computer;
  computer.ServerComputerID = 4242;
  service_.Update([](fakes::ServiceState& s) { s.rates = {{"USD", 1}, {"RUB", 91.5}}; });
  ASSERT_TRUE(account::CurrencyRatesUpdate(client_, clock_, *session, computer));
  now_ += 900'000;
  service_.Update([](fakes::ServiceState& s) {
    s.rates = {{"USD", 1.25}, {"RUB", -91.5}, {"EUR", 0}};
  });
  ClearLogLines();
  ASSERT_TRUE(account::CurrencyRatesUpdate(client_, clock_, *session, computer));
  EXPECT_THAT(LogLines(), ElementsAre("refused the rate of RUB from the service: -91.5 is not a "
                                      "finite number of 0 or more; the stored value stays"));
  // rub is left from the first reply, eur and usd come from the second. A rate of 0 is listed,
  // unlike a currency that has no rate row.
  EXPECT_THAT(*account::CurrencyRates(client_),
              ElementsAre(Pair("eur", 0), Pair("rub", 91.5), Pair("usd", 1.25)));
  EXPECT_EQ(account::LatestCurrencyRate(client_, 10), 91.5);

  // A number beyond a double's range is no number: the reply fails whole
  // and every stored rate stays.
  service_.Override(ServiceEndpoint::kRates, fakes::CannedReply::Json(R"({"USD":1e999})"));
  EXPECT_FALSE(account::CurrencyRatesUpdate(client_, clock_, *session, computer));
  EXPECT_EQ(account::LatestCurrencyRate(client_, 2), 1.25);
}

TEST_F(AccountTest, ABalanceBeyondADoublesRangeFailsTheRefreshAndTheStoredOneStays) {
  LogIn();
  ASSERT_TRUE(account::UpdateBalance(client_, session_, clock_));
  // 1e999 is past the largest double, about 1.8e308. The withdrawable amount beside it is readable
  // but is not stored alone: both amounts change or neither does.
  service_.Override(ServiceEndpoint::kBalance,
                    fakes::CannedReply::Json(R"({"currency_info":[{"currency":"USD",)"
                                             R"("balance":1e999,"withdrawable":1}]})"));
  now_ += 900'000;
  EXPECT_FALSE(account::UpdateBalance(client_, session_, clock_));
  // The stamp stays as well, though the clock moved by 900000: a failed refresh does not count as
  // an update.
  EXPECT_THAT(Rows("SELECT total, withdrawable, updated_at FROM balance"),
              ElementsAre("12.5|10.25|1700000000000"));
}

TEST_F(AccountTest, CurrencyNamesAndLookups) {
  // Ids run from 1 to 13; 0 and 14 are the nearest outside. The name lookup answers those with an
  // empty text, while the database lookup fails with a not-found error.
  EXPECT_EQ(account::CurrencyName(1), "btc");
  EXPECT_EQ(account::CurrencyName(13), "kzt");
  EXPECT_EQ(account::CurrencyName(0), "");
  EXPECT_EQ(account::CurrencyName(14), "");
  auto usd = account::CurrencyByID(client_, 2);
  ASSERT_TRUE(usd);
  EXPECT_EQ((*usd)->Name, "usd");
  auto missing = account::CurrencyByID(client_, 14);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(store::IsNotFound(missing.error()));
}

}  // namespace
