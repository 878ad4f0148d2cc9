// The id lookup eager loads use to pair rows with their owners: the same
// answers whether it scans its list or, once the list is long, a hash index.
#include "daemon/store/core/positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace store::internal {
namespace {

struct PositionsCase {
  const char* name;
  std::vector<int64_t> added;
};

TEST(IdPositionsTest, FindsEachIdsFirstPositionOnEitherSideOfTheScanLimit) {
  std::vector<int64_t> counting;
  for (int64_t i = 0; i < 100; ++i) counting.push_back(1000 - 7 * i);
  std::vector<int64_t> repeats;
  for (int64_t i = 0; i < 90; ++i) repeats.push_back(i % 37);
  std::vector<int64_t> duplicate_at_limit(32, 0);
  for (int64_t i = 0; i < 32; ++i) duplicate_at_limit[i] = i * 2;
  duplicate_at_limit.push_back(4);  // the 33rd addition repeats an early id
  duplicate_at_limit.push_back(-5);

  const PositionsCase cases[] = {
      {"none", {}},
      {"a few, with a repeat", {5, 3, 5, 7}},
      {"exactly the scan limit", std::vector<int64_t>(counting.begin(), counting.begin() + 32)},
      {"one past the limit", std::vector<int64_t>(counting.begin(), counting.begin() + 33)},
      {"many", counting},
      {"many repeats", repeats},
      {"a repeat as the addition that builds the index", duplicate_at_limit},
  };
  for (const PositionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    IdPositions positions;
    for (int64_t id : c.added) positions.Add(id);
    EXPECT_EQ(positions.size(), c.added.size());
    EXPECT_EQ(positions.ids(), c.added) << "every addition is kept, in order";
    for (int64_t id : c.added) {
      const size_t first = std::find(c.added.begin(), c.added.end(), id) - c.added.begin();
      EXPECT_EQ(positions.Find(id), first) << "id " << id;
    }
    for (int64_t absent : {int64_t{-1}, int64_t{999}, int64_t{123456}}) {
      if (std::find(c.added.begin(), c.added.end(), absent) != c.added.end()) continue;
      EXPECT_EQ(positions.Find(absent), IdPositions::npos) << "id " << absent;
    }
  }
}

}  // namespace
}  // namespace store::internal
