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

}  // namespace
}  // namespace qb::util
