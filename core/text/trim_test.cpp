#include "core/text/trim.h"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

using std::nullopt;

// One row per input, with the answer of each rule: where the rules part is the point.
TEST(TextTrim, EachRuleTrimsOnlyItsOwnWhiteSpace) {
  struct Case {
    std::string_view input;
    std::optional<std::string> unicode;  // non_blank
    std::string_view ascii;              // trim_ascii with the C locale's set
    std::string_view space_tab_crlf;     // trim_ascii with kSpaceTabCrLf
  };
  const Case cases[] = {
      {"", nullopt, "", ""},
      {"x", "x", "x", "x"},
      {" \t x y \r\n", "x y", "x y", "x y"},
      {"\v\f", nullopt, "", "\v\f"},
      {"\v x \f", "x", "x", "\v x \f"},
      // NO-BREAK SPACE and NEXT LINE are Unicode white space, never ASCII white space.
      {"\xC2\xA0x\xC2\x85", "x", "\xC2\xA0x\xC2\x85", "\xC2\xA0x\xC2\x85"},
      {" \xE3\x80\x80 ", nullopt, "\xE3\x80\x80", "\xE3\x80\x80"},  // IDEOGRAPHIC SPACE
      // Bytes that are not well-formed UTF-8 are white space under no rule.
      {" \xA0 ", "\xA0", "\xA0", "\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(non_blank(c.input), c.unicode) << c.input;
    EXPECT_EQ(is_blank(c.input), !c.unicode) << c.input;
    EXPECT_EQ(trim_ascii(c.input), c.ascii) << c.input;
    EXPECT_EQ(is_ascii_blank(c.input), c.ascii.empty()) << c.input;
    EXPECT_EQ(trim_ascii(c.input, kSpaceTabCrLf), c.space_tab_crlf) << c.input;
    EXPECT_EQ(is_ascii_blank(c.input, kSpaceTabCrLf), c.space_tab_crlf.empty()) << c.input;
  }
}

TEST(TextTrim, AbsentValuesAreBlank) {
  const std::optional<std::string> absent;
  EXPECT_TRUE(is_blank(absent));
  EXPECT_EQ(non_blank(absent), nullopt);
  const std::optional<std::string> padded = "  model-1\t";
  EXPECT_FALSE(is_blank(padded));
  EXPECT_EQ(non_blank(padded), "model-1");
}

}  // namespace
}  // namespace qb::text
