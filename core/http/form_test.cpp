#include "core/http/form.h"

#include <gtest/gtest.h>

namespace qb::http {
namespace {

TEST(FormEncoding, KeepsUnreservedBytesAndEscapesTheRestUpperCase) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("my client"), "my+client");
  EXPECT_EQ(form_urlencode("http://127.0.0.1:8/cb?a=b&c~"),
            "http%3A%2F%2F127.0.0.1%3A8%2Fcb%3Fa%3Db%26c%7E");
  EXPECT_EQ(form_urlencode("\xC3\xA9+"), "%C3%A9%2B");
  EXPECT_EQ(form_encode({{"a b", "1&2"}, {"grant_type", "refresh_token"}}),
            "a+b=1%262&grant_type=refresh_token");
}

TEST(FormDecoding, ReadsPairsInOrderWithEscapesAndPlus) {
  const auto pairs = form_decode("code=4%2F0A&state=s+1&&flag&state=second&bad=%zz%4");
  const FormPairs want{
      {"code", "4/0A"}, {"state", "s 1"}, {"flag", ""}, {"state", "second"}, {"bad", "%zz%4"}};
  EXPECT_EQ(pairs, want);
  ASSERT_NE(form_value(pairs, "state"), nullptr);
  EXPECT_EQ(*form_value(pairs, "state"), "s 1");
  EXPECT_EQ(form_value(pairs, "missing"), nullptr);
}

TEST(FormDecoding, ReplacesIllFormedUtf8AndRoundTripsEncodedText) {
  EXPECT_EQ(form_decode("e=%FF")[0].second, "\xEF\xBF\xBD");
  const std::string odd = "a+b&c=d %/\xC3\xA9";
  EXPECT_EQ(form_decode(form_encode({{odd, odd}})), (FormPairs{{odd, odd}}));
}

}  // namespace
}  // namespace qb::http
