/*
 * Pins down how version strings rank, through a table of ordered pairs and a table of equal pairs.
 * Each ordered pair runs as a test case of its own, the equal pairs share one test. Both tables
 * hold texts that are no version, so a change in parsing shows up as a changed rank.
 */
#include "daemon/update/version.h"

#include <gtest/gtest.h>

namespace {

struct Order {
  const char* lower;
  const char* higher;
};

// Short in the test listing, whose longest name pads every line of ctest.
void PrintTo(const Order& order, std::ostream* os) { *os << order.lower << " < " << order.higher; }

// Each pair ranks lower before higher, and the reverse way round.
class VersionOrderTest : public ::testing::TestWithParam<Order> {};

TEST_P(VersionOrderTest, RanksBelow) {
  const Order& order = GetParam();
  // Only the sign of the result counts. IsNewerVersion takes the candidate first and the version
  // it is held against second.
  EXPECT_LT(update::CompareVersions(order.lower, order.higher), 0);
  EXPECT_GT(update::CompareVersions(order.higher, order.lower), 0);
  EXPECT_TRUE(update::IsNewerVersion(order.higher, order.lower));
  EXPECT_FALSE(update::IsNewerVersion(order.lower, order.higher));
}

// The pair of 20 and 21 digits exceeds 64 bits, so numbers must compare without overflow.
// 5.0.40-01 ranks below 5.0.39 although 40 is above 39: its leading zero makes the whole text no
// version.
INSTANTIATE_TEST_SUITE_P(
    Precedence, VersionOrderTest,
    ::testing::Values(Order{"5.0.39", "5.0.40"},
                      // Numbers, not texts.
                      Order{"5.0.9", "5.0.10"}, Order{"5.9.0", "5.10.0"},
                      Order{"9.99.99", "10.0.0"}, Order{"5.0.39-beta.1", "5.0.39"},
                      Order{"5.0.39", "v5.0.40"}, Order{"1.0.0-alpha", "1.0.0-alpha.1"},
                      Order{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      Order{"1.0.0-alpha.beta", "1.0.0-beta"},
                      Order{"1.0.0-beta.2", "1.0.0-beta.11"}, Order{"1.0.0-beta.11", "1.0.0-rc.1"},
                      Order{"99999999999999999999.0.0", "100000000000000000000.0.0"},
                      // No version at all ranks below every version.
                      Order{"latest", "0.0.0"}, Order{"5.0", "0.0.1"}, Order{"", "0.0.0-a"},
                      Order{"05.0.40", "5.0.39"}, Order{"5.0.40-01", "5.0.39"},
                      Order{"5.0.40+", "5.0.39"}, Order{"V5.0.40", "5.0.39"}));

TEST(VersionTest, EqualRanks) {
  // Build metadata after + does not count. One leading v is dropped, two make the text no version,
  // and two such texts tie.
  const std::pair<const char*, const char*> equal[] = {
      {"5.0.39", "5.0.39"},         {"v5.0.39", "5.0.39"},
      {"5.0.39+build.7", "5.0.39"}, {"5.0.39-rc.1+a", "5.0.39-rc.1+b"},
      {"nonsense", "5.0"},          {"", "vv5.0.39"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(update::CompareVersions(a, b), 0) << a << " vs " << b;
    EXPECT_FALSE(update::IsNewerVersion(a, b)) << a << " vs " << b;
  }
}

}  // namespace
