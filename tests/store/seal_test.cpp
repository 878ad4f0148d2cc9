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

TEST(DataProtectionTest, AKeyFileThatCannotBeAKeyIsMovedAsideByTheNextSeal) {
  using Plant = void (*)(const std::string& path);
  struct Case {
    const char* name;
    Plant plant;
    const char* reason;
    std::filesystem::file_type kept_as;
  };
  const Case cases[] = {
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::binary); }, "0 bytes, not 32",
       std::filesystem::file_type::regular},
      {"cut short",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << "0123456789"; },
       "10 bytes, not 32", std::filesystem::file_type::regular},
      {"too long",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(33, 'k'); },
       "33 bytes, not 32", std::filesystem::file_type::regular},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a file",
       std::filesystem::file_type::directory},
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a file",
       std::filesystem::file_type::fifo},
      {"a link to nothing",
       [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); },
       "a link to nothing", std::filesystem::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("tolvaned.key");
    c.plant(path);
    testing_support::LogCapture log;
    auto sealer = platform::NewKeyFileProtection(path);

    // Reading moves nothing: what was sealed under a key is not thrown away
    // on a read.
    auto read = sealer->Unseal(std::string(40, 'a'));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(),
              "data protection: damaged key file " + path + ": " + c.reason);
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), c.kept_as);

    // The next seal (a login) puts it aside and starts a new key.
    auto sealed = sealer->Seal("tok");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().string().starts_with(path + ".damaged-")) {
        aside.push_back(entry.path().string());
        EXPECT_EQ(entry.symlink_status().type(), c.kept_as);
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(log.Lines(),
                ElementsAre("data protection: key file " + path + " was damaged (" + c.reason +
                            "); moved it to " + aside[0] + " and made a new key"));
    auto again = platform::NewKeyFileProtection(path)->Unseal(*sealed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, "tok");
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
  std::ifstream wal(db.Path() + "-wal", std::ios::binary);
  bytes << wal.rdbuf();
  EXPECT_EQ(bytes.str().find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace store
