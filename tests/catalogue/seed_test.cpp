// Seeding of the built-in catalogue and its lookups, over a real database.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/account/currency.h"
#include "daemon/account/session.h"
#include "daemon/catalogue/builtin.h"
#include "daemon/catalogue/seed.h"
#include "tests/support/store_fixture.h"

namespace catalogue {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The client, the database and the statement log come from the base fixture. GoogleTest builds a
// new fixture object for each test, so a test seeds the tables it relies on itself.
class SeedTest : public testing_support::StoreTest {};

TEST_F(SeedTest, DeviceFamiliesAreWrittenInTheirListOrder) {
  ASSERT_TRUE(UpdateDeviceTypes(client_).has_value());
  ASSERT_TRUE(UpdateVendors(client_).has_value());
  // Drops the statements of the two seeding steps above, so that the loop below sees those of the
  // family step alone.
  ClearLog();
  ASSERT_TRUE(UpdateDeviceFamilies(client_).has_value());
  std::vector<int64_t> inserted;
  for (const auto& s : Statements()) {
    if (!s.text.starts_with("INSERT")) continue;
    for (const auto& v : s.args) {
      // Arguments of 100 or less are skipped, which leaves the larger numbers in the order they
      // were written. std::get throws if an INSERT carries an argument of another type.
      if (std::get<int64_t>(v) > 100) inserted.push_back(std::get<int64_t>(v));
    }
  }
  // 103 ahead of 101 tells list order apart from order by id.
  EXPECT_THAT(inserted, ElementsAre(103, 101, 201, 202, 203));
}

TEST_F(SeedTest, ACoinAlgorithmIsFoundByItsPairWhateverItsId) {
  ASSERT_TRUE(UpdateCoins(client_).has_value());
  ASSERT_TRUE(UpdateAlgorithms(client_).has_value());
  // Stores the pair of coin 1 and algorithm 1 under id 40 before seeding, so the seeding step
  // meets a pair that already exists under another id.
  db_.Exec("INSERT INTO coin_algorithm (id, coin_id, algorithm_id) VALUES (40, 1, 1);\n");
  ASSERT_TRUE(UpdateCoinAlgorithms(client_).has_value());
  auto first = client_.CoinAlgorithm.Query()
                   .Where(store::coinalgorithm::HasCoinWith(store::coin::ID(1)))
                   .All();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]->ID, 40) << "the stored pair is kept under its own id";

  // Combination 1 then names coin algorithm 1, which no row carries.
  auto combinations = UpdateAlgorithmCombinations(client_);
  ASSERT_FALSE(combinations.has_value());
  EXPECT_EQ(combinations.error().Message(),
            "failed to update or create algorithm combination 1: store: constraint failed: "
            "FOREIGN KEY constraint failed");
  EXPECT_TRUE(client_.AlgorithmCombination.Query()
                  .Where(store::algorithmcombination::ID(1))
                  .First()
                  .has_value())
      << "the combination row written before the failed element stays";
}

// Algorithms are seeded and coins are not, so the coin is the missing half of the pair. The whole
// message is compared, to show that the not-found error comes through as it is, with no prefix.
TEST_F(SeedTest, MissingCoinIsNotMaskedWhenSeedingCoinAlgorithms) {
  ASSERT_TRUE(UpdateAlgorithms(client_).has_value());
  auto s = UpdateCoinAlgorithms(client_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "store: coin not found");
}

TEST_F(SeedTest, CombinationLookupGivesElementsInOrder) {
  // Pairs go last because seeding them looks up coins, as the test above shows.
  for (auto step : {UpdateCoins, UpdateAlgorithms, UpdateCoinAlgorithms}) {
    ASSERT_TRUE(step(client_).has_value());
  }
  // The element with order 1 is inserted before the one with order 0, and the coin algorithm ids
  // run the other way (5 at order 1, 9 at order 0). Neither insertion order nor id order would
  // therefore pass as the expected 9, 5. Combination 31 gets no elements.
  db_.Exec(R"(INSERT INTO algorithm_combination (id) VALUES (30), (31);
INSERT INTO algorithm_combination_element (`order`, algorithm_combination_id, coin_algorithm_id) VALUES (1, 30, 5), (0, 30, 9);
)");
  auto c = AlgorithmCombinationByID(client_, 30);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const auto& edges = (*c)->Edges;
  ASSERT_EQ(edges.AlgorithmCombinationElements.size(), 2u);
  EXPECT_EQ(edges.AlgorithmCombinationElements[0]->Order, 0);
  ASSERT_EQ(edges.CoinAlgorithms.size(), 2u);
  // The coin algorithms follow the order of the elements: 9 belongs to order 0 and comes first, 5
  // belongs to order 1 and comes second.
  EXPECT_EQ(edges.CoinAlgorithms[0]->ID, 9);
  EXPECT_EQ(edges.CoinAlgorithms[0]->Edges.Coin->Name, "pyi");
  EXPECT_EQ(edges.CoinAlgorithms[1]->Edges.Algorithm->Name, "fishhash");

  auto empty = AlgorithmCombinationByID(client_, 31);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->Edges.AlgorithmCombinationElements.empty());
  EXPECT_TRUE((*empty)->Edges.CoinAlgorithms.empty());

  // An id without a row is a not-found error, unlike combination 31, which exists and yields a
  // value with empty lists.
  EXPECT_TRUE(store::IsNotFound(AlgorithmCombinationByID(client_, 99)));
  EXPECT_TRUE(store::IsNotFound(CoinAlgorithmByID(client_, 99)));

  // Several at once: the same records as one by one, in the order asked
  // (repeats included), and a missing id fails the whole read.
  const std::vector<int64_t> ids = {31, 30, 31, 30};
  auto several = AlgorithmCombinationsByID(client_, ids);
  ASSERT_TRUE(several.has_value()) << several.error().Message();
  ASSERT_EQ(several->size(), ids.size());
  // Flattens a record to text so that one comparison covers ids, element order and the loaded coin
  // and algorithm names. Combination 31 gives "31: |", and 30 starts with "30: 0=9 1=5 |".
  auto render = [](const store::AlgorithmCombination& combination) {
    std::string out = std::to_string(combination.ID) + ":";
    for (const auto& element : combination.Edges.AlgorithmCombinationElements) {
      out += fmt::format(" {}={}", element->Order, element->CoinAlgorithmID);
    }
    out += " |";
    for (const auto& coin_algorithm : combination.Edges.CoinAlgorithms) {
      out += " " + coin_algorithm->Edges.Coin->Name + "/" + coin_algorithm->Edges.Algorithm->Name;
    }
    return out;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    auto one = AlgorithmCombinationByID(client_, ids[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(render(*(*several)[i]), render(**one));
  }
  // The missing id stands between two present ones, so rows found before or after it must not turn
  // into a partial result.
  EXPECT_TRUE(store::IsNotFound(AlgorithmCombinationsByID(client_, {30, 99, 31})));
  auto ca = CoinAlgorithmByID(client_, 7);
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ((*ca)->Edges.Coin->Name, "zeph");
  EXPECT_EQ((*ca)->Edges.Algorithm->Name, "randomx");
}

TEST_F(SeedTest, CurrenciesAndTheirCodes) {
  EXPECT_EQ(account::CurrencyName(1), "btc");
  EXPECT_EQ(account::CurrencyName(13), "kzt");
  // 0 and 14 lie just outside the named range of 1 to 13 and give an empty name, not an error.
  EXPECT_EQ(account::CurrencyName(0), "");
  EXPECT_EQ(account::CurrencyName(14), "");
  // Occupies id 2 under a different name before seeding. The stored name must survive, and the
  // other twelve currencies are added around it, which makes 13 rows.
  db_.Exec("INSERT INTO currency (id, name) VALUES (2, 'dollar');\n");
  ASSERT_TRUE(account::UpdateCurrencies(client_).has_value());
  auto usd = client_.Currency.Query().Where(store::currency::ID(2)).Only();
  ASSERT_TRUE(usd.has_value());
  EXPECT_EQ((*usd)->Name, "dollar");
  EXPECT_EQ(client_.Currency.Query().All()->size(), 13u);
}

TEST_F(SeedTest, ActiveSessionIsTheNewestOpenOne) {
  auto none = account::ActiveUserSession(client_);
  ASSERT_TRUE(none.has_value());
  // Having no session counts as success with a null pointer, so callers must check the pointer as
  // well as the result.
  EXPECT_EQ(*none, nullptr);
  // Session 3 is the newest but has an end time, so it is passed over. Sessions 1 and 2 are both
  // open, and 2 was created later.
  db_.Exec(R"(INSERT INTO user (id, username, created_at) VALUES (1, 'ann', 1);
INSERT INTO session (id, created_at, auth_token, ended_at, user_id) VALUES (1, 1, 'a', NULL, 1), (2, 2, 'b', NULL, 1), (3, 3, NULL, 4, 1);
)");
  auto active = account::ActiveUserSession(client_);
  ASSERT_TRUE(active.has_value());
  ASSERT_NE(*active, nullptr);
  EXPECT_EQ((*active)->ID, 2);
  EXPECT_EQ((*active)->Edges.User->Username, "ann");
}

}  // namespace
}  // namespace catalogue
