#include "core/agents/runtime/summary.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::agents::runtime {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SummarizeText, CollapsesUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f\xC2\xA0\xE3\x80\x80", ""},
      {"  a \n\n b\t", "a b"},
      {"a\xC2\xA0\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       "a b c d"},  // NO-BREAK, IDEOGRAPHIC, LINE SEPARATOR
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},  // ZERO WIDTH SPACE is no white space
      {"{\"error\":\n  \"bad\"}", "{\"error\": \"bad\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_text(c.input), c.expected) << c.input;
}

TEST(SummarizeText, CutsAfterThreeHundredSixtyCharacters) {
  EXPECT_EQ(summarize_text(repeat("x", 360)), repeat("x", 360));
  EXPECT_EQ(summarize_text(repeat("x", 361)), repeat("x", 360) + "...");
  // Multi-byte characters count once each and are never split.
  EXPECT_EQ(summarize_text(repeat("\xC3\xA4", 360)), repeat("\xC3\xA4", 360));
  EXPECT_EQ(summarize_text(repeat("\xF0\x9F\x98\x80", 400)),
            repeat("\xF0\x9F\x98\x80", 360) + "...");
  // The limit applies after collapsing: 1,000 characters, mostly blanks, come back whole.
  const std::string spaced = "a" + repeat(" ", 900) + "b" + repeat("\n", 98);
  EXPECT_EQ(summarize_text(spaced), "a b");
}

}  // namespace
}  // namespace qb::agents::runtime
