// The daemon's sealer as the system offers it (a key file on Linux, the
// system's data protection on Windows): what the sealed token column relies
// on, whatever seals it.
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(SystemDataProtectionTest, SealsWithoutTheTextAndUnsealsAfterARestart) {
  testing_support::TempDir dir;
  auto sealer = platform::NewDataProtection(dir.File("k"));
  const std::string secrets[] = {"secret-token", "", std::string("\0\xff\x01", 3),
                                 std::string(5000, 'z')};
  for (const std::string& secret : secrets) {
    auto sealed = sealer->Seal(secret);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    // Sealing twice gives other bytes: equal secrets do not show as equal.
    auto twice = sealer->Seal(secret);
    ASSERT_TRUE(twice.has_value());
    EXPECT_NE(*twice, *sealed);

    // A new sealer (a restarted daemon) unseals it.
    auto again = platform::NewDataProtection(dir.File("k"))->Unseal(*sealed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, secret);
  }
}

TEST(SystemDataProtectionTest, TamperedOrForeignBytesDoNotUnseal) {
  testing_support::TempDir dir;
  auto sealer = platform::NewDataProtection(dir.File("k"));
  auto sealed = sealer->Seal("secret-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // The first and the last bytes: the form's version or nonce, and its
  // authentication tag; both are checked by every implementation.
  for (size_t at : {size_t{0}, sealed->size() - 1}) {
    std::string tampered = *sealed;
    tampered[at] ^= 1;
    EXPECT_FALSE(sealer->Unseal(tampered).has_value()) << at;
  }
  EXPECT_FALSE(sealer->Unseal(sealed->substr(0, sealed->size() - 1)).has_value());
  EXPECT_FALSE(sealer->Unseal("").has_value());
  EXPECT_FALSE(sealer->Unseal("secret-token written in the clear").has_value());
}

}  // namespace
