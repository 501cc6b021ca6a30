#include "tui/term/width.h"

#include "tui/term/sanitize.h"

#include <gtest/gtest.h>

namespace qb::tui::term {
namespace {

TEST(Width, CharactersTakeTheirDisplayColumns) {
  struct Case {
    char32_t c;
    int width;
  } cases[] = {
      {U'a', 1},          {U'~', 1},      {U'\u00e9', 1},  // precomposed é
      {U'\u0301', 0},                                      // combining acute
      {U'\u20dd', 0},                                      // enclosing circle
      {U'\u200d', 0},                                      // zero-width joiner
      {U'\u200b', 0},     {U'\u00ad', 1},                  // soft hyphen shows
      {U'\u1161', 0},                                      // Hangul medial vowel
      {U'\u4e2d', 2},     {U'\uac00', 2}, {U'\uff21', 2},  // CJK, Hangul syllable, fullwidth A
      {U'\U0001F600', 2},                                  // emoji shown as a picture
      {U'\u2500', 1},     {U'\u2022', 1}, {U'\u280b', 1}, {U'\U00020000', 2},  // CJK extension B
  };
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << std::hex << unsigned(c.c);
}

TEST(Width, TextWidthSumsCharactersAsDrawn) {
  EXPECT_EQ(text_width(""), 0u);
  EXPECT_EQ(text_width("abc"), 3u);
  EXPECT_EQ(text_width("e\u0301"), 1u);
  EXPECT_EQ(text_width("\u4e2d\u6587ab"), 6u);
  // Controls draw as U+FFFD and a tab as a space: one column each.
  EXPECT_EQ(text_width("a\tb\x1b"), 4u);
  EXPECT_EQ(text_width("\xff"), 1u);
}

TEST(Width, LowerCasingFollowsFullUnicodeRules) {
  EXPECT_EQ(to_lower("Run TESTS"), "run tests");
  EXPECT_EQ(to_lower("\u00c9DIT"), "\u00e9dit");
  // One character may become two: I with dot above becomes i and a combining dot.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("\u212a"), "k");  // Kelvin sign
  EXPECT_EQ(to_lower("\xff"
                     "A"),
            "\ufffd"
            "a");
}

TEST(Sanitize, ControlsBecomeReplacementAndTabsSpaces) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a b"},
      {"\x1b[31mred", "\ufffd[31mred"},
      {"line\nfeed\rreturn", "line\ufffdfeed\ufffdreturn"},
      {"bell\x07 del\x7f", "bell\ufffd del\ufffd"},
      {"c1\xc2\x9b"
       "2J",
       "c1\ufffd2J"},  // U+009B, the one-byte CSI
      {"bad\xc3", "bad\ufffd"},
      {"\u4e2d\u0301", "\u4e2d\u0301"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qb::tui::term
