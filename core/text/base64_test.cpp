/*
 * Checks the Base64 decoder against a table of accepted and rejected texts, then checks that
 * encoding followed by decoding gives back the same bytes.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

// The rejected rows each break a rule. In "Zh==" the digit 'h' is 33 (100001), whose low four bits
// are left over and not zero; in "Zg==Zg==" the first padding sits in the middle, where '=' counts
// as a bad digit.
TEST(Base64Test, DecodesCanonicalStandardBase64) {
  struct Case {
    std::string_view encoded;
    std::optional<std::string_view> decoded;
  } cases[] = {
      // RFC 4648's test vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"AA==", std::string_view("\0", 1)},
      // Length, alphabet, padding position and left-over bits.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9", std::nullopt},
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9", std::nullopt},
      {"-_8=", std::nullopt},
      {"!!", std::nullopt},
      {"=Zg=", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.encoded);
    const auto expected =
        c.decoded ? std::optional<std::string>(std::string(*c.decoded)) : std::nullopt;
    EXPECT_EQ(decoded, expected) << c.encoded;
  }
}

TEST(Base64Test, EncodesWhatItDecodes) {
  // The lengths 0, 1, 2, 6 and 4 cover every remainder modulo three. The last input needs its
  // explicit length, because it starts with a NUL byte.
  for (std::string_view bytes :
       {std::string_view(""), std::string_view("f"), std::string_view("fo"),
        std::string_view("foobar"), std::string_view("\0\xfb\xff\x80", 4)}) {
    const std::string encoded = encode_base64(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u) << encoded;
    EXPECT_EQ(decode_base64(encoded), std::string(bytes)) << encoded;
  }
  EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
}

}  // namespace
}  // namespace qb::text
