// The Linux sealer: AES-256-GCM under a key file of mode 0600 beside the
// database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/data_protection.h"
#include "tests/support/temp_dir.h"

namespace {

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

}  // namespace
