// Pools from the service's mining settings, and the pool a miner process
// mines to.
#include "daemon/mining/pools.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/service_fixture.h"

namespace {

using fakes::CannedReply;
using fakes::ServiceEndpoint;
using testing::ElementsAre;
using testing::IsEmpty;

// rvn is coin 2 with coin algorithm 2, xmr coin 1 with coin algorithm 1.
constexpr int64_t kRvn = 2;
constexpr int64_t kXmr = 1;

// Fixture with two computers in one database, so that each test can tell whether pools are kept
// apart by computer. The setup runs in the constructor, and Refresh relies on the session it
// leaves in session_row_.
class PoolsTest : public testing_support::ServiceStoreTest {
 protected:
  PoolsTest() {
    session_row_ = LogIn();
    // This machine (1, registered) and the row of another account (2).
    db_.Exec(
        "INSERT INTO computer (id, user_id, created_at, server_computer_id) "
        "VALUES (1, 1, 0, 4242), (2, 1, 0, 99);");
    // These records are filled by hand and must repeat the ids of the rows above: ID is the local
    // key that pool rows carry, ServerComputerID the one the service knows.
    mine_.ID = 1;
    mine_.ServerComputerID = 4242;
    other_.ID = 2;
    other_.ServerComputerID = 99;
  }

  // Fixes the exact JSON of the settings reply, which lets a test repeat a pool, leave out fields
  // or name an unknown coin. Tests that need only other values change the fake's pools through
  // Update instead.
  void Reply(const std::string& json) {
    service_.Override(ServiceEndpoint::kMiningSettings, CannedReply::Json(json));
  }
  tolvane::Status Refresh(const store::Computer& computer) {
    return mining::UpdatePools(client_, clock_, *session_row_, computer);
  }
  // Ordering by id shows rows in the order they were inserted; a row updated in place keeps its
  // position.
  std::vector<std::string> PoolRows() {
    return Rows(
        "SELECT computer_id, coin_algorithm_id, host, port, ssl_port, wallet, worker, password, "
        "updated_at FROM pool ORDER BY id");
  }

  std::shared_ptr<store::Session> session_row_;
  store::Computer mine_;
  store::Computer other_;
};

TEST_F(PoolsTest, OneRowPerCoinAndHostAndUnknownCoinsPassSilently) {
  // Before the first refresh there is no time at all, which differs from a time of 0.
  EXPECT_EQ(mining::PoolsLastUpdatedAt(client_, mine_), std::nullopt);
  Reply(R"({"rvn":[{"pool":"rvn.pool.test","port":3333,"ssl_port":4444,"wallet":"W1",)"
        R"("worker_id":"rig","password":"x"},{"pool":"rvn.pool.test","port":3333,)"
        R"("ssl_port":4444,"wallet":"W1","worker_id":"rig","password":"x"}],)"
        R"("doge":[{"pool":"doge.pool.test","port":1}]})");
  ClearLogLines();
  ASSERT_TRUE(Refresh(mine_));
  // The reply lists the same rvn pool twice, yet one row results. The doge entry leaves neither a
  // row nor a log line.
  EXPECT_THAT(PoolRows(), ElementsAre("1|2|rvn.pool.test|3333|4444|W1|rig|x|1700000000000"));
  EXPECT_THAT(LogLines(), IsEmpty());
  EXPECT_EQ(mining::PoolsLastUpdatedAt(client_, mine_), now_);
  // The service is told its own id of the computer, 4242, not the local id 1.
  EXPECT_EQ(service_.Requests(ServiceEndpoint::kMiningSettings).back().Header("X-App-Computer-ID"),
            "4242");

  // A new host for the same coin is a second row beside the first.
  now_ += 1000;
  // This reply has no ssl_port and no password: they are stored as 0 and as empty text. The first
  // host is missing from the reply, but its row stays, with its old updated_at.
  Reply(R"({"rvn":[{"pool":"rvn2.pool.test","port":3334,"wallet":"W1","worker_id":"rig"}]})");
  ASSERT_TRUE(Refresh(mine_));
  EXPECT_THAT(PoolRows(), ElementsAre("1|2|rvn.pool.test|3333|4444|W1|rig|x|1700000000000",
                                      "1|2|rvn2.pool.test|3334|0|W1|rig||1700000001000"));
}

TEST_F(PoolsTest, LaterReplyBringsEveryFieldOfAFoundRow) {
  ASSERT_TRUE(Refresh(mine_));  // the fake's default pools: rvn and xmr
  now_ += 900'001;
  service_.Update([](fakes::ServiceState& s) {
    // The password comes before the wallet and the worker here, while PoolRows prints it after
    // them.
    s.pools = {{"rvn", "kawpow", "rvn.pool.test", 13333, 14444, "y", "NewWallet", "rig-2"}};
  });
  ASSERT_TRUE(Refresh(mine_));
  // The rvn row is updated in place and its time becomes 1700000000000 + 900001 = 1700000900001.
  // The xmr pool is not in this reply, so its row keeps both its values and its old time.
  EXPECT_THAT(PoolRows(),
              ElementsAre("1|2|rvn.pool.test|13333|14444|NewWallet|rig-2|y|1700000900001",
                          "1|1|xmr.pool.test|5555|6666|XWalletAddress|rig|x|1700000000000"));
}

// A port out of range never reaches the miners: the setting is passed over
// with one log line, and the stored row keeps its ports. A TLS port of 0
// is a pool without one.
TEST_F(PoolsTest, APortOutOfRangeIsRefusedAndTheStoredRowKeepsItsPorts) {
  service_.Update([](fakes::ServiceState& s) { s.pools.resize(1); });  // rvn alone
  ASSERT_TRUE(Refresh(mine_));
  const std::string stored = "1|2|rvn.pool.test|3333|4444|RWalletAddress|rig|x|1700000000000";
  ASSERT_THAT(PoolRows(), ElementsAre(stored));
  struct Case {
    // Wide enough to hold values that no port can have, such as 70000 and -1, so that they reach
    // the check unchanged.
    int64_t port;
    int64_t ssl_port;
    const char* refusal;  // empty: taken
  } cases[] = {
      {70000, 4444, "the port of pool \"rvn.pool.test\" of rvn from the service: 70000 is not a "
                    "port from 1 to 65535"},
      {-1, 4444, "the port of pool \"rvn.pool.test\" of rvn from the service: -1 is not a port "
                 "from 1 to 65535"},
      {0, 4444, "the port of pool \"rvn.pool.test\" of rvn from the service: 0 is not a port "
                "from 1 to 65535"},
      {3333, 65536, "the ssl_port of pool \"rvn.pool.test\" of rvn from the service: 65536 is "
                    "not 0 or a port up to 65535"},
      {3333, -1, "the ssl_port of pool \"rvn.pool.test\" of rvn from the service: -1 is not 0 "
                 "or a port up to 65535"},
      {65535, 0, ""},
      {1, 65535, ""},
  };
  // The refused cases must come before the taken ones: they compare with the row stored at the
  // start, which the first taken case overwrites.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " " << c.ssl_port);
    // Moving the clock in each case makes any write visible: a refused setting must leave even
    // updated_at at 1700000000000. The first taken case is the sixth, so its row gets
    // 1700000000000 + 6 * 900001 = 1700005400006.
    now_ += 900'001;
    service_.Update([&](fakes::ServiceState& s) {
      s.pools = {{"rvn", "kawpow", "rvn.pool.test", c.port, c.ssl_port, "x", "RWalletAddress",
                  "rig"}};
    });
    ClearLogLines();
    // A refused pool does not fail the refresh; the log line is the only sign of it.
    ASSERT_TRUE(Refresh(mine_));
    if (*c.refusal) {
      EXPECT_THAT(LogLines(), ElementsAre(std::string("refused ") + c.refusal +
                                          "; the stored value stays"));
      EXPECT_THAT(PoolRows(), ElementsAre(stored));
    } else {
      EXPECT_THAT(LogLines(), IsEmpty());
      EXPECT_THAT(PoolRows(), ElementsAre(fmt::format("1|2|rvn.pool.test|{}|{}|RWalletAddress|"
                                                      "rig|x|{}",
                                                      c.port, c.ssl_port, now_)));
    }
  }
}

TEST_F(PoolsTest, AnotherComputersPoolsAreNeverThisOnes) {
  ASSERT_TRUE(Refresh(other_));
  EXPECT_EQ(mining::PoolsLastUpdatedAt(client_, mine_), std::nullopt)
      << "the other account's fresh pools do not make this computer's refresh wait";
  // Having no pools is a successful, empty result, even though computer 2 has rows for both coins
  // by now.
  auto none = mining::ComputerCoinAlgorithmPools(client_, mine_.ID, {kRvn, kXmr});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  ASSERT_TRUE(Refresh(mine_));
  // Four rows are stored at this point, two for each computer. A single result therefore shows
  // that both the computer and the coin algorithm narrow the query.
  auto pools = mining::ComputerCoinAlgorithmPools(client_, mine_.ID, {kRvn});
  ASSERT_TRUE(pools);
  ASSERT_EQ(pools->size(), 1u);
  EXPECT_EQ((*pools)[0]->ComputerID, mine_.ID);
  EXPECT_EQ((*pools)[0]->CoinAlgorithmID, kRvn);
}

TEST_F(PoolsTest, ProcessPoolIsTheLinkedPoolOfItsOwnComputer) {
  ASSERT_TRUE(catalogue::UpdateAlgorithmCombinations(client_));
  // The order of the two refreshes decides the ids that the links below use; the other computer's
  // pools have to come first to get 1 and 2.
  ASSERT_TRUE(Refresh(other_));
  ASSERT_TRUE(Refresh(mine_));
  // Pools 1 (rvn) and 2 (xmr) are the other computer's, 3 and 4 this one's.
  db_.Exec(
      "INSERT INTO miner (id, name, updated_at) VALUES (1, 'rigel', 0);\n"
      "INSERT INTO miner_version (id, miner_id, version, published_at, description, "
      "download_url, download_size) VALUES (1, 1, '1.0', 0, '', '', 0);\n"
      "INSERT INTO reading (id, timestamp, computer_id) VALUES (1, 0, 1);\n"
      "INSERT INTO process (id, created_at, miner_version_id, algorithm_combination_id, "
      "reading_id) VALUES (10, 0, 1, 2, 1), (11, 0, 1, 2, 1);\n"
      // Process 10 links both computers' rvn pools; 11 only the other's.
      "INSERT INTO process_pool (process_id, pool_id) VALUES (10, 1), (10, 3), (11, 1);");
  // Pools 1 and 3 are both linked and both rvn. The process belongs to computer 1 through its
  // reading, so pool 3 is the answer although pool 1 has the lower id.
  auto pool = mining::ProcessCoinAlgorithmPool(client_, 10, kRvn);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ((*pool)->ID, 3);
  EXPECT_EQ((*pool)->Wallet, "RWalletAddress");

  // Process 11 is linked only to the other computer's rvn pool. Process 10 has no xmr link,
  // although pool 4 would fit its computer and coin: a pool that is not linked is never used in
  // its place.
  for (auto [process, coin_algorithm] : {std::pair{11, kRvn}, std::pair{10, kXmr}}) {
    auto missing = mining::ProcessCoinAlgorithmPool(client_, process, coin_algorithm);
    ASSERT_FALSE(missing);
    auto kind = missing.error().Find<store::NotFoundError>();
    ASSERT_NE(kind, nullptr) << missing.error().Message();
    EXPECT_EQ(kind->label, "pool");
  }
}

// The service's status and body reach the caller in the error, and the pool table stays empty.
TEST_F(PoolsTest, FailedServiceWritesNothing) {
  service_.Fail(ServiceEndpoint::kMiningSettings, 503, "maintenance");
  auto failed = Refresh(mine_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "API request failed with status code: 503, body: maintenance");
  EXPECT_THAT(PoolRows(), IsEmpty());
}

}  // namespace
