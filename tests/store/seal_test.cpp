// The login token is sealed at rest and read back in the clear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "daemon/store/core/rows.h"
#include "daemon/store/core/seal.h"
#include "daemon/store/entity/all.h"
#include "tests/support/db.h"

namespace store {
namespace {

using testing_support::MigratedDb;
using testing_support::TempDir;

TEST(DataProtectionTest, RoundTripWithKeyFileOfMode0600) {
  TempDir dir;
  auto sealer = platform::NewKeyFileProtection(dir.File("k"));
  auto sealed = sealer->Seal("secret-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  // Every seal takes a fresh nonce: under one key a repeated nonce gives
  // away the text's equality and, with GCM, the key stream.
  auto twice = sealer->Seal("secret-token");
  ASSERT_TRUE(twice.has_value());
  EXPECT_NE(twice->substr(0, 12), sealed->substr(0, 12));
  EXPECT_NE(*twice, *sealed);

  struct stat st {};
  ASSERT_EQ(stat(dir.File("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);

  // A second sealer over the same key file (a restarted daemon) unseals it.
  auto again = platform::NewKeyFileProtection(dir.File("k"))->Unseal(*sealed);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, "secret-token");

  // Another key does not.
  TempDir other;
  auto stranger = platform::NewKeyFileProtection(other.File("k"));
  ASSERT_TRUE(stranger->Seal("x").has_value());
  EXPECT_FALSE(stranger->Unseal(*sealed).has_value());

  // Tampered bytes do not unseal.
  std::string tampered = *sealed;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(sealer->Unseal(tampered).has_value());
}

TEST(DataProtectionTest, UnsealWithoutKeyFileFailsAndCreatesNothing) {
  TempDir dir;
  auto sealer = platform::NewKeyFileProtection(dir.File("k"));
  EXPECT_FALSE(sealer->Unseal(std::string(40, 'a')).has_value());
  struct stat st {};
  EXPECT_NE(stat(dir.File("k").c_str(), &st), 0);
}

TEST(Base64Test, RoundTripsAndRejectsNonBase64) {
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

  db.Exec("INSERT INTO `user` (`id`, `username`, `created_at`) VALUES (1, 'ann', 1);\n");
  std::vector<sql::Value> args = {*column};
  ASSERT_TRUE(db.Db()
                  .Exec("INSERT INTO `session` (`id`, `created_at`, `auth_token`, `user_id`) "
                        "VALUES (1, 5, ?, 1)",
                        args)
                  .has_value());
  db.Exec(R"(INSERT INTO `session` (`id`, `created_at`, `auth_token`, `user_id`) VALUES (2, 6, 'clear-token', 1);
INSERT INTO `session` (`id`, `created_at`, `auth_token`, `ended_at`, `user_id`) VALUES (3, 7, NULL, 9, 1);
)");
  auto sessions =
      ReadRecords<Session>(db.Config(), db.Db(), "SELECT * FROM `session` ORDER BY `id`", {});
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0]->AuthToken, "tok-123");
  EXPECT_EQ((*sessions)[0]->EndedAt, 0);
  EXPECT_EQ((*sessions)[1]->AuthToken, "clear-token") << "a value that does not unseal reads as is";
  EXPECT_EQ((*sessions)[2]->AuthToken, "");
  EXPECT_EQ((*sessions)[2]->EndedAt, 9);

  // The database file itself never holds the token in the clear.
  std::ifstream file(db.Path(), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::ifstream wal(db.Path() + "-wal", std::ios::binary);
  bytes << wal.rdbuf();
  EXPECT_EQ(bytes.str().find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace store
