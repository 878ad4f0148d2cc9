// The Linux sealer: AES-256-GCM under a key file of mode 0600 beside the
// database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data_protection.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::ElementsAre;
using testing_support::TempDir;

TEST(DataProtectionTest, RoundTripWithKeyFileOfMode0600) {
  TempDir dir;
  // Building the sealer touches no disk; the next test shows the path still absent after
  // construction and a failed unseal. The key file therefore comes from the first Seal.
  auto sealer = platform::NewKeyFileProtection(dir.File("k"));
  auto sealed = sealer->Seal("secret-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  // Every seal takes a fresh nonce: under one key a repeated nonce gives
  // away the text's equality and, with GCM, the key stream.
  auto twice = sealer->Seal("secret-token");
  ASSERT_TRUE(twice.has_value());
  // The first 12 bytes of a sealed text are its nonce. Comparing them alone makes a repeated nonce
  // visible even where the rest differs.
  EXPECT_NE(twice->substr(0, 12), sealed->substr(0, 12));
  EXPECT_NE(*twice, *sealed);

  struct stat st {};
  ASSERT_EQ(stat(dir.File("k").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);

  // A second sealer over the same key file (a restarted daemon) unseals it.
  auto again = platform::NewKeyFileProtection(dir.File("k"))->Unseal(*sealed);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, "secret-token");

  // Another key does not.
  TempDir other;
  auto stranger = platform::NewKeyFileProtection(other.File("k"));
  // The stranger has to seal once so that it owns a key file. Otherwise its Unseal would fail for
  // want of a key, and a wrong key would go untested.
  ASSERT_TRUE(stranger->Seal("x").has_value());
  EXPECT_FALSE(stranger->Unseal(*sealed).has_value());

  // Tampered bytes do not unseal.
  std::string tampered = *sealed;
  // Flipping one bit keeps the length, so the refusal has to come from authentication and not from
  // a size check.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(sealer->Unseal(tampered).has_value());
}

TEST(DataProtectionTest, UnsealWithoutKeyFileFailsAndCreatesNothing) {
  TempDir dir;
  auto sealer = platform::NewKeyFileProtection(dir.File("k"));
  EXPECT_FALSE(sealer->Unseal(std::string(40, 'a')).has_value());
  struct stat st {};
  // A key made during a read could open nothing sealed earlier, so a failed Unseal must leave the
  // path absent.
  EXPECT_NE(stat(dir.File("k").c_str(), &st), 0);
}

TEST(DataProtectionTest, AKeyFileThatCannotBeAKeyIsMovedAsideByTheNextSeal) {
  using Plant = void (*)(const std::string& path);
  struct Case {
    const char* name;
    Plant plant;
    // The same reason text is expected twice: at the end of the read error and in brackets in the
    // log line.
    const char* reason;
    std::filesystem::file_type kept_as;
  };
  // The regular files sit on both sides of the 32-byte size. The pipe has no writer, so a plain
  // blocking open for reading would hang the test; its type has to be looked at first.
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
    // A new folder for each case keeps the count of moved files to this case's own.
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
    // symlink_status looks at the link itself; status would follow it and report the missing
    // target.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), c.kept_as);

    // The next seal (a login) puts it aside and starts a new key.
    auto sealed = sealer->Seal("tok");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    struct stat st {};
    // lstat shows whether a real file replaced the link. With stat, a key written through the link
    // to its target would pass too.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      // The end of the new name is not fixed, so the moved entry is found by its prefix, which the
      // new key file does not have.
      if (entry.path().string().starts_with(path + ".damaged-")) {
        aside.push_back(entry.path().string());
        EXPECT_EQ(entry.symlink_status().type(), c.kept_as);
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    // ElementsAre wants exactly one line, so the failed Unseal above must have logged nothing.
    EXPECT_THAT(log.Lines(),
                ElementsAre("data protection: key file " + path + " was damaged (" + c.reason +
                            "); moved it to " + aside[0] + " and made a new key"));
    auto again = platform::NewKeyFileProtection(path)->Unseal(*sealed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, "tok");
  }
}

}  // namespace
