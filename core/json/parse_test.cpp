#include "core/json/parse.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace qb::json {
namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Each leaf of a document with its type, by JSON Pointer: equal documents of equal types.
std::vector<std::pair<std::string, Json::value_t>> leaves(const Json& value) {
  std::vector<std::pair<std::string, Json::value_t>> out;
  const Json flat = value.flatten();
  for (const auto& [pointer, leaf] : flat.items()) out.emplace_back(pointer, leaf.type());
  return out;
}

TEST(JsonParse, ValuesAreThoseOfNlohmannsParse) {
  const char* inputs[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"x"}})",
      // A repeated key keeps its first place and takes its last value.
      R"({"a":1,"b":2,"a":{"z":[3]}})",
      R"([0,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,1E2])",
      R"("\u00e9\ud83d\ude00\n\"\\")",
      " \n\t[ ] \r\n",
      "{}",
      "null",
      "\"[[[[[[[[{\"",
  };
  // An object large enough to have its keys indexed, with keys repeated on both sides of that
  // point.
  std::string wide = R"({"k3":"first")";
  for (int i = 0; i < 100; ++i) wide += fmt::format(R"(,"k{}":{})", i, i);
  wide += R"(,"k3":"again","k70":[70],"new":1,"k0":{}})";
  std::vector<std::string> texts(std::begin(inputs), std::end(inputs));
  texts.push_back(wide);
  for (const std::string& input : texts) {
    auto got = parse(input);
    ASSERT_TRUE(got.has_value()) << input << ": " << got.error().message();
    const Json expected = Json::parse(input);
    EXPECT_EQ(to_compact(*got), to_compact(expected)) << input;
    EXPECT_EQ(got->type(), expected.type()) << input;
    EXPECT_EQ(leaves(*got), leaves(expected)) << input;
  }
}

TEST(JsonParse, SyntaxErrorsCarryNlohmannsMessage) {
  const std::string inputs[] = {
      "",
      "{\"a\": 1,}",
      "{} {}",
      "// c\n{}",
      "{\"a\": \"\xFF\"}",
      "[1e999]",
      "[1,",
      "{\"a\" 1}",
      // A syntax error before the nesting limit is reached is what the reader reports.
      "[x" + nested(200),
  };
  for (const std::string& input : inputs) {
    auto got = parse(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().kind(), ParseError::Kind::Syntax) << input;
    std::string expected;
    try {
      const Json parsed = Json::parse(input);
      ADD_FAILURE() << "nlohmann parsed " << input;
    } catch (const Json::exception& e) {
      expected = e.what();
    }
    EXPECT_EQ(got.error().message(), expected) << input;
  }
}

TEST(JsonParse, NestingLimitIsTheRecordReaders) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {nested(127), ""},
      {nested(127, "{\"k\":", "}").replace(127 * 5, 0, "1"), ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {nested(128, "{\"k\":", "}"), "recursion limit exceeded at line 1 column 636"},
      // Brackets inside strings do not count; the position counts lines.
      {"[\"[[[[\",\n" + nested(127), "recursion limit exceeded at line 2 column 127"},
      {"{\"a\\\"[\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 135"},
      // Far deeper than the stack could take if anything recursed over it.
      {nested(200000), "recursion limit exceeded at line 1 column 128"},
      {std::string(300000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    auto got = parse(c.input);
    const std::string label = c.input.substr(0, 40);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
      EXPECT_EQ(nesting_depth(*got), 127u) << label;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().kind(), ParseError::Kind::TooDeep) << label;
    EXPECT_EQ(got.error().message(), c.error) << label;
  }
}

TEST(JsonParse, NestingDepthOfValues) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 0},  {"\"[[\"", 0},         {"[]", 1},
      {"{}", 1}, {"[1,[2,[3]],{}]", 3}, {R"({"a":{"b":[]},"c":[[[{}]]]})", 5},
  };
  for (const auto& [text, depth] : cases)
    EXPECT_EQ(nesting_depth(Json::parse(text)), depth) << text;

  // A value built in code may be far deeper than any parse returns; measuring it does not
  // recurse (moving each level in keeps the building free of recursion too).
  Json deep = 1;
  for (int i = 0; i < 200000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(nesting_depth(deep), 200000u);
}

}  // namespace
}  // namespace qb::json
