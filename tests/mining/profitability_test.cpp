// Rewards per hash unit and benchmark resets over a migrated database.
#include "daemon/mining/profitability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/mining/benchmark.h"
#include "daemon/mining/statistics.h"
#include "tests/mining/mining_fixture.h"
#include "tests/support/service_fixture.h"

namespace mining {
namespace {

class ProfitabilityTest : public mining_testing::MiningTest {
 protected:
  std::vector<std::string> Rewards() {
    return testing_support::FileRows(
        db_.Path(),
        "SELECT coin_algorithm_id, profitability, updated_at FROM coin_algorithm_profitability "
        "ORDER BY id");
  }
};

TEST_F(ProfitabilityTest, RewardsAreStoredOncePerCoinAlgorithmAndUpdatedInPlace) {
  auto none = CoinAlgorithmProfitabilitiesLastUpdatedAt(client_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(store::IsNotFound(GetCoinAlgorithmHashReward(client_, 2).error()));

  // "rvn" and "erg" are coin algorithms 2 and 3; "doge" is no coin of ours.
  ASSERT_TRUE(StoreCoinAlgorithmProfitabilities(client_, {{"rvn", 0.25}, {"doge", 9}}, 1000));
  ASSERT_TRUE(StoreCoinAlgorithmProfitabilities(client_, {{"rvn", 0.5}, {"erg", 2}}, 2000));
  EXPECT_EQ(Rewards(), (std::vector<std::string>{"2|0.5|2000", "3|2|2000"}));
  EXPECT_EQ(GetCoinAlgorithmHashReward(client_, 2), 0.5);

  ASSERT_TRUE(StoreCoinAlgorithmProfitabilities(client_, {{"erg", 3}}, 3000));
  EXPECT_EQ(CoinAlgorithmProfitabilitiesLastUpdatedAt(client_), 3000);
}

class RewardRefreshTest : public testing_support::ServiceStoreTest {};

// A coefficient below 0 would make every earning of its coin negative: it
// is refused with one log line, the coin keeps its stored reward, and the
// other coins of the reply are taken. A huge one is a number, and taken.
TEST_F(RewardRefreshTest, ANegativeCoefficientIsRefusedAndTheStoredRewardStays) {
  LogIn();
  // xmr is coin algorithm 1 (coefficients in hundredths), rvn 2 (in millionths).
  auto rewards = [&] {
    return std::pair(GetCoinAlgorithmHashReward(client_, 1).value_or(-1),
                     GetCoinAlgorithmHashReward(client_, 2).value_or(-1));
  };
  service_.Update([](fakes::ServiceState& s) { s.coefficients = {{"xmr", 25}, {"rvn", 5}}; });
  ASSERT_TRUE(UpdateCoinAlgorithmProfitabilities(client_, session_, clock_));
  ASSERT_EQ(rewards(), std::pair(0.25, 5 / 1e6));

  service_.Update([](fakes::ServiceState& s) { s.coefficients = {{"xmr", -25}, {"rvn", 1e306}}; });
  ClearLogLines();
  ASSERT_TRUE(UpdateCoinAlgorithmProfitabilities(client_, session_, clock_));
  EXPECT_THAT(LogLines(), testing::ElementsAre("refused \"xmr_hashing_coeff\" from the service: -25 "
                                               "is not a finite number of 0 or more; the stored "
                                               "value stays"));
  EXPECT_EQ(rewards(), std::pair(0.25, 1e306 / 1e6));
}

TEST_F(ProfitabilityTest, ACacheReadsEveryRewardAtOnceAndAMissingOneFailsAsALookupDoes) {
  ASSERT_TRUE(StoreCoinAlgorithmProfitabilities(client_, {{"rvn", 0.5}, {"erg", 2}}, 1000));
  RewardCache cache;
  ClearLog();
  EXPECT_EQ(CachedReward(client_, cache, 3), 2);
  EXPECT_EQ(CachedReward(client_, cache, 2), 0.5);
  EXPECT_EQ(Texts().size(), 1u);

  // Not stored: the same not-found error as asking for it alone, once.
  auto missing = CachedReward(client_, cache, 4);
  auto alone = GetCoinAlgorithmHashReward(client_, 4);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(alone);
  EXPECT_TRUE(store::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), alone.error().Message());
  ClearLog();
  EXPECT_FALSE(CachedReward(client_, cache, 4));
  EXPECT_EQ(CachedReward(client_, cache, 2), 0.5);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(ProfitabilityTest, AResetPointsAtTheNewestReadingAndOnlyTheNewestCounts) {
  auto early = CreateBenchmarkReset(client_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "no reading stored yet");
  EXPECT_EQ(LastBenchmarkResetReadingID(client_), std::nullopt);

  AddReading(1);
  int64_t second = AddReading(2);
  auto reset = CreateBenchmarkReset(client_);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ((*reset)->ReadingID, second);

  int64_t third = AddReading(3);
  // The newest reading is read inside the reset's own write transaction, so
  // that no pass stores a newer one in between.
  ClearLog();
  ASSERT_TRUE(CreateBenchmarkReset(client_));
  std::vector<std::string> texts = Texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), "BEGIN IMMEDIATE");
  EXPECT_THAT(texts[1], testing::HasSubstr("FROM `reading`"));
  EXPECT_EQ(texts.back(), "COMMIT");
  EXPECT_EQ(LastBenchmarkResetReadingID(client_), third);
  auto last = LastBenchmarkReset(client_);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->ReadingID, third);
}

}  // namespace
}  // namespace mining
