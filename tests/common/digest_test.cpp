/*
 * Hashes four inputs with SHA-1 and SHA-256, turns the raw digests into hex text and compares that
 * with known values, then checks the hex conversion alone.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DigestCase {
  std::string input;
  const char* sha1;
  const char* sha256;
};

TEST(DigestTest, KnownDigestsOfTheStandardInputs) {
  // The explicit length of 2 keeps the leading NUL, at which a plain C string would end.
  const DigestCase cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486",
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const DigestCase& c : cases) {
    // The size stands for the input on failure, since a million letters would flood the output.
    EXPECT_EQ(tolvane::HexDigits(tolvane::Sha1(c.input)), c.sha1) << c.input.size();
    EXPECT_EQ(tolvane::HexDigits(tolvane::Sha256(c.input)), c.sha256) << c.input.size();
  }
}

TEST(DigestTest, HexDigitsAreTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(tolvane::HexDigits(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(tolvane::HexDigits(""), "");
}

}  // namespace
