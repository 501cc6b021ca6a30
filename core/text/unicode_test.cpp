#include "core/text/unicode.h"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

TEST(ConfigUnicodeText, TrimsWhiteSpaceCharactersOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  ngrok  ", "ngrok"},
      {"\xC2\xA0x\xC2\x85", "x"},              // NO-BREAK SPACE, NEXT LINE
      {"\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // BYTE ORDER MARK is not
      {" \xA0x\xA0 ", "\xA0x\xA0"},               // a lone continuation byte stops the trim
      {" \xE3\x80 ", "\xE3\x80"},                 // a truncated sequence is not white space
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},  // four-byte character before a space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ConfigUnicodeText, LowerCasingForAsciiMatching) {
  EXPECT_EQ(ascii_lower("NGROK-\xE2\x84\xAA"), "ngrok-\xE2\x84\xAA");
  EXPECT_EQ(lower_for_ascii_match("NGRO\xE2\x84\xAA"), "ngrok");  // KELVIN SIGN
  // Characters whose lower-case form is not ASCII stay as they are: they can match no ASCII id.
  EXPECT_EQ(lower_for_ascii_match("\xC3\x84X"), "\xC3\x84x");
}

TEST(ConfigUnicodeText, UpperCasingForAsciiMatching) {
  EXPECT_EQ(upper_for_ascii_match("ab7z"), "AB7Z");
  EXPECT_EQ(upper_for_ascii_match("\xEF\xAC\x80"
                                  "a\xC3\x9F"),
            "FFASS");                                          // ff ligature, sharp s
  EXPECT_EQ(upper_for_ascii_match("\xC5\xBF\xC4\xB1"), "SI");  // long s, dotless i
  // Characters whose upper-case form is not all ASCII stay as they are.
  EXPECT_EQ(upper_for_ascii_match("\xC3\xA4x\xFF"), "\xC3\xA4X\xFF");
}

TEST(ConfigUnicodeText, CollapsesWhiteSpaceAndCountsCharacters) {
  EXPECT_EQ(collapse_unicode_whitespace(" a\xC2\xA0\n b \xE3\x80\x80"), "a b");
  EXPECT_EQ(collapse_unicode_whitespace("\xFF \xC2"), "\xFF \xC2");  // ill-formed bytes kept
  EXPECT_EQ(utf8_prefix_bytes("\xC3\xA4\xF0\x9F\x98\x80z", 2), 6u);
  EXPECT_EQ(utf8_prefix_bytes("ab", 5), 2u);
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u00EB'));
  EXPECT_TRUE(is_unicode_alphanumeric(U'7'));
  EXPECT_FALSE(is_unicode_alphanumeric(U'-'));
}

TEST(ConfigUnicodeText, Utf8ValidityAndLossyDisplay) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA4\xF0\x9F\x98\x80", true, "\xC3\xA4\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE3\x80x", false, "\xEF\xBF\xBDx"},  // one U+FFFD for a truncated sequence
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(ConfigUnicodeText, ControlCharactersAnywhereAreFound) {
  const struct {
    std::string_view text;
    bool control;
  } cases[] = {
      {"/home/u/proj", false},
      {std::string_view("a\0b", 3), true},
      {"a\tb", true},
      {"a\x7f", true},
      {"a\xC2\x85", true},                    // C1, well-formed
      {"a\xC2", false},                       // a cut sequence is not a character
      {"\xC3\xA4\xF0\x9F\x98\x80 x", false},  // letters and symbols
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
}

TEST(ConfigUnicodeText, DebugQuoteEscapesWhatCannotBeShown) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b\x7f\xC2\x85", R"("\u{1b}\u{7f}\u{85}")"},               // C0, DEL and C1 controls
      {"\xC3\xA4\xF0\x9F\x98\x80", "\"\xC3\xA4\xF0\x9F\x98\x80\""},  // shown as they are
      {"a\xFF\xE3\x80", R"("a\xff\xe3\x80")"},  // a bad byte, then a truncated sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace qb::text
