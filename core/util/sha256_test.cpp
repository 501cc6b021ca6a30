#include "core/util/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::util {
namespace {

TEST(Sha256Test, DigestsOfWholeTextsAndOfPiecesAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string text(100000, 'q');
  Sha256 pieces;
  for (std::size_t at = 0; at < text.size(); at += 4093) pieces.update(text.substr(at, 4093));
  EXPECT_EQ(pieces.hex_digest(), sha256_hex(text));
  // The object starts over after a digest.
  pieces.update("abc");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256Test, HmacMatchesTheStandardVectors) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace qb::util
