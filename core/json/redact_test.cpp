/*
 * Checks that input quoted in JSON reading errors is cut out while the rest of the message
 * survives. One test pins exact results for a table of literal messages; the other sends errors
 * produced by the real parser and record reader through the same function, which ties the table's
 * wording to what those readers emit.
 */
#include "core/json/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/json/record.h"

namespace qb::json {
namespace {

TEST(RedactTest, LeavesOutTheQuotedInputAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only strings, variant names and last-read tokens are cut, so the integer `5` and the field
  // name stay. In the second case the escaped quote does not end the string; the quote after the
  // escaped backslash does.
  const Case cases[] = {
      {R"(invalid type: string "sk-secret", expected a map)",
       "invalid type: string, expected a map"},
      {R"(invalid type: string "a\"b\\", expected u16 at line 1 column 9)",
       "invalid type: string, expected u16 at line 1 column 9"},
      {"unknown variant `sk-1`, expected one of `api_key`, `oauth_via_cli`",
       "unknown variant, expected one of `api_key`, `oauth_via_cli`"},
      {"unknown variant `a`b`, expected `x`", "unknown variant, expected `x`"},
      {"[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
       "parsing value - invalid string: missing closing quote; last read: '\"sk-se'",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
       "parsing value - invalid string: missing closing quote"},
      {"parse error: syntax error while parsing value - invalid literal; last read: 'sk'; "
       "expected ']'",
       "parse error: syntax error while parsing value - invalid literal; expected ']'"},
      {"missing field `label`", "missing field `label`"},
      {"invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"(invalid type: string "unterminated)", "invalid type: string"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_input_values(c.in), c.out) << c.in;
}

// The real readers' texts lose the secret however it is misplaced.
TEST(RedactTest, RealReaderErrorsLoseTheValue) {
  auto parse_error = parse(R"({"credentials": {"api_key": "sk-secret)");
  // Valid JSON of the wrong type, so this error comes from the record reader and not from the
  // parser.
  auto type_error = from_json<std::vector<int>>(Json::parse(R"(["sk-secret"])"));
  ASSERT_FALSE(parse_error);
  ASSERT_FALSE(type_error);
  for (const std::string& text :
       {std::string(parse_error.error().message()), std::string(type_error.error().message())}) {
    EXPECT_EQ(redact_input_values(text).find("sk-"), std::string::npos) << text;
    // Without this check the test would pass for nothing if a reader stopped quoting its input.
    EXPECT_NE(text.find("sk-"), std::string::npos) << "the case shows nothing: " << text;
  }
}

}  // namespace
}  // namespace qb::json
