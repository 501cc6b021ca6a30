#include "core/text/base64.h"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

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

}  // namespace
}  // namespace qb::text
