// The login token is sealed at rest and read back in the clear.
#include "daemon/store/core/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "daemon/store/core/rows.h"
#include "daemon/store/entity/all.h"
#include "tests/support/db.h"
#include "tests/support/log_capture.h"

namespace store {
namespace {

using testing::ElementsAre;
using testing_support::MigratedDb;

TEST(Base64Test, RoundTripsAndRejectsNonBase64) {
  // The lengths leave each remainder of a division by three, so encodings with no, one and two
  // padding signs all occur. The last input holds a zero byte, so its length is given: as a plain
  // literal it would end there and be empty.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = tolvane::Base64Decode(tolvane::Base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(tolvane::Base64Encode("ab"), "YWI=");
  for (const char* bad : {"abc", "ab=c", "a===", "????", "YW=I"}) {
    EXPECT_FALSE(tolvane::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(SessionTokenTest, ColumnHoldsSealedTokenAndRecordsReadItInTheClear) {
  MigratedDb db;
  auto column = SealForColumn(*db.Config().sealer, "tok-123");
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(column->find("tok-123"), std::string::npos);
  EXPECT_TRUE(column->starts_with("sealed:")) << *column;
  // The form sealed values had before they carried the prefix.
  auto bare = db.Config().sealer->Seal("tok-bare");
  ASSERT_TRUE(bare.has_value());

  db.Exec("INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1);\n");
  // Rows 1 to 6 each hold the token column in a different state, and the query orders by id, so
  // row n is checked at index n - 1.
  db.PlantSession(1, 1, *column);
  db.PlantSession(2, 1, "clear-token");
  db.Exec(
      "INSERT INTO `session` (`id`, `created_at`, `auth_token`, `ended_at`, `user_id`) "
      "VALUES (3, 7, NULL, 9, 1);\n");
  db.PlantSession(4, 1, tolvane::Base64Encode(*bare));
  db.PlantSession(5, 1, testing_support::SealedUnderLostKey("tok-lost"));
  db.PlantSession(6, 1, "sealed:not base64");
  auto sessions =
      ReadRecords<Session>(db.Config(), db.Db(), "SELECT * FROM `session` ORDER BY `id`", {});
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 6u);
  EXPECT_EQ((*sessions)[0]->AuthToken, "tok-123");
  EXPECT_EQ((*sessions)[0]->EndedAt, 0);
  EXPECT_EQ((*sessions)[1]->AuthToken, "clear-token") << "written before sealing existed";
  // A NULL token reads as an empty string, the same result as for a token that cannot be unsealed.
  EXPECT_EQ((*sessions)[2]->AuthToken, "");
  EXPECT_EQ((*sessions)[2]->EndedAt, 9);
  EXPECT_EQ((*sessions)[3]->AuthToken, "tok-bare");
  // A sealed value that does not unseal is never taken for the token.
  EXPECT_EQ((*sessions)[4]->AuthToken, "");
  EXPECT_EQ((*sessions)[5]->AuthToken, "");

  // The database file itself never holds the token in the clear.
  std::ifstream file(db.Path(), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // In write-ahead mode fresh commits can sit in the "-wal" file, so a search of the main file
  // alone could miss the token. If there is no such file, nothing is added.
  std::ifstream wal(db.Path() + "-wal", std::ios::binary);
  bytes << wal.rdbuf();
  EXPECT_EQ(bytes.str().find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace store
