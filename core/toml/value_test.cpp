/*
 * Checks the TOML writers in two ways: against the exact text expected, and by placing that text
 * in a small document which toml++ reads back. The second way judges escaping, number kinds and
 * nesting by what a parser makes of them, not by spelling. The tests share no state, only the
 * helper read_value.
 */
#include "core/toml/value.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qb::toml::Value;

// Reads `k = <text>` with the TOML reader.
::toml::table read_value(const std::string& text) {
  // With toml++ exceptions on, malformed text throws here and so fails the calling test.
  return ::toml::parse("k = " + text + "\n");
}

TEST(TomlValue, BasicStringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text that starts with a NUL needs its length, as a string made from the bare literal would
  // end at once. In the last case \xFF and the unfinished \xC3 are two broken sequences, so two
  // U+FFFD (EF BF BD) are expected.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1F\x7F", 4), R"("\u0000\u0001\u001F\u007F")"},
      {"héllo ✓ 'q'", R"("héllo ✓ 'q'")"},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::toml::toml_basic_string(c.in), c.out) << c.out;
}

TEST(TomlValue, EveryAsciiCharacterReadsBack) {
  std::string all;
  // All 128 ASCII characters; the ones appended afterwards take two, three and four bytes in
  // UTF-8.
  for (int ch = 0; ch < 0x80; ++ch) all.push_back(static_cast<char>(ch));
  all += "é中😀";
  const auto doc = read_value(Value::string(all).text());
  EXPECT_EQ(doc["k"].value<std::string>(), all);
}

TEST(TomlValue, KeysAreBareOnlyWhenSafe) {
  EXPECT_EQ(qb::toml::toml_key("mcp_servers-2"), "mcp_servers-2");
  EXPECT_EQ(qb::toml::toml_key("a.b"), R"("a.b")");
  EXPECT_EQ(qb::toml::toml_key("with space"), R"("with space")");
  EXPECT_EQ(qb::toml::toml_key(""), R"("")");
  EXPECT_EQ(qb::toml::toml_key("é"), R"("é")");
  const std::vector<std::string> path = {"mcp_servers", "my.server", "env"};
  EXPECT_EQ(qb::toml::toml_dotted_key(path), R"(mcp_servers."my.server".env)");
  // As a table header the dotted key must open three nested tables, with the dot in my.server
  // staying part of one key.
  const auto doc = ::toml::parse("[" + qb::toml::toml_dotted_key(path) + "]\nx = 1\n");
  EXPECT_EQ(doc["mcp_servers"]["my.server"]["env"]["x"].value<int64_t>(), 1);
}

TEST(TomlValue, NumbersAndBooleansReadBackWithTheirKind) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // This value would not survive a detour through double, which cannot hold all its digits.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(read_value(Value::integer(kMin).text())["k"].value<std::int64_t>(), kMin);
  EXPECT_EQ(read_value(Value::integer(kMax).text())["k"].value<std::int64_t>(), kMax);
  EXPECT_EQ(read_value(Value::boolean(false).text())["k"].value<bool>(), false);

  // The last number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold.
  for (double number : {1.0, -2.0, 0.1, 1e300, 18446744073709551616.0}) {
    const auto value = Value::floating(number);
    const auto doc = read_value(value.text());
    // The kind is tested by itself because value<double> would also convert an integer.
    ASSERT_TRUE(doc["k"].is_floating_point()) << value.text();
    EXPECT_EQ(doc["k"].value<double>(), number) << value.text();
  }
  EXPECT_EQ(Value::floating(1.0).text(), "1.0");
  EXPECT_TRUE(std::isinf(*read_value(Value::floating(-INFINITY).text())["k"].value<double>()));
  // NaN is unequal to itself, so EXPECT_EQ could not be used.
  EXPECT_TRUE(std::isnan(*read_value(Value::floating(NAN).text())["k"].value<double>()));
}

TEST(TomlValue, ArraysAndInlineTables) {
  const std::vector<std::string> args = {"-y", "pkg@1", "a\"b"};
  EXPECT_EQ(Value::string_array(args).text(), R"(["-y", "pkg@1", "a\"b"])");
  EXPECT_EQ(Value::string_array({}).text(), "[]");
  EXPECT_EQ(Value::inline_table({}).text(), "{}");

  // This table goes into an array inside another inline table, so every level of joining is read
  // back, along with a key that needs quotes.
  const std::vector<std::pair<std::string, Value>> env = {{"API KEY", Value::string("x")},
                                                          {"n", Value::integer(3)}};
  const std::vector<Value> list = {Value::inline_table(env), Value::boolean(true)};
  const std::vector<std::pair<std::string, Value>> members = {{"args", Value::string_array(args)},
                                                              {"list", Value::array(list)}};
  const auto value = Value::inline_table(members);
  EXPECT_EQ(value.kind(), qb::toml::ValueKind::InlineTable);
  const auto doc = read_value(value.text());
  EXPECT_EQ(doc["k"]["args"][2].value<std::string>(), "a\"b");
  EXPECT_EQ(doc["k"]["list"][0]["API KEY"].value<std::string>(), "x");
  EXPECT_EQ(doc["k"]["list"][0]["n"].value<std::int64_t>(), 3);
  EXPECT_EQ(doc["k"]["list"][1].value<bool>(), true);
}

}  // namespace
