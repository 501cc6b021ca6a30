#include "core/json/document_reader.h"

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

TEST(DocumentReader, ValuesAreThoseOfParseAcrossReusedReads) {
  std::vector<std::string> texts = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"x"}})",
      R"({"a":1,"b":2,"a":{"z":[3]}})",
      R"([0,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,1E2])",
      R"({"e\u00e9":"\u00e9\ud83d\ude00\n\"\\","plain":"caf)"
      "\xC3\xA9"
      R"("})",
      " \n\t[ ] \r\n",
      "{}",
      "null",
      "\"[[[[[[[[{\"",
      R"({"choices":[{"index":0,"delta":{"content":"Hel\tlo"},"finish_reason":null}]})",
      nested(127),
  };
  // Objects past the point where keys are indexed, keys repeated on both sides of it.
  std::string wide = R"({"k3":"first")";
  for (int i = 0; i < 100; ++i) wide += fmt::format(R"(,"k{}":{})", i, i);
  wide += R"(,"k3":"again","k70":[70],"new":1,"k0":{}})";
  texts.push_back(wide);
  // Repeated keys that look alike to a cheap check and ones it could mistake for distinct: the
  // same key escaped and plain, empty keys, keys that differ only inside.
  texts.push_back(R"({"a":1,"\u0061":2,"b":3})");
  texts.push_back(R"({"":1,"x":[],"":{"":2}})");
  texts.push_back(R"({"abc":1,"axc":2,"abc":3,"ab\u0063":4})");
  texts.push_back(R"({"type":"t","text":"x","type":"u"})");
  std::string exactly_at_index = "{";
  for (int i = 0; i < 32; ++i) exactly_at_index += fmt::format(R"("k{}":{},)", i % 20, i);
  exactly_at_index += R"("k0":"last"})";
  texts.push_back(exactly_at_index);

  // One reader for all: nothing of an earlier document leaks into a later one.
  DocumentReader reader;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& input : texts) {
      auto got = reader.parse(input);
      ASSERT_TRUE(got.has_value()) << input << ": " << got.error().message();
      const Json expected = *json::parse(input);
      EXPECT_EQ(to_compact(*got), to_compact(expected)) << input;
      EXPECT_EQ(leaves(*got), leaves(expected)) << input;
    }
  }
}

// Read into a value that holds another document, every document comes out as a fresh read
// makes it, whatever the value held: the same shape with other values, keys in another order or
// repeated, members and elements more or fewer, other types at any depth.
TEST(DocumentReader, ReadIntoAValueGivesAFreshReadWhateverTheValueHeld) {
  const std::vector<std::string> texts = {
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hello"},"finish_reason":null}]})",
      R"({"id":"c2","choices":[{"index":1,"delta":{"content":""},"finish_reason":"stop"}]})",
      R"({"id":"c3","choices":[{"index":0,"delta":{"tool_calls":[{"index":0}]}}],"usage":{}})",
      R"({"choices":[],"id":"c4"})",
      R"({"id":7,"choices":{"0":[1,2,3]}})",
      R"({"id":"c5","id":"again","choices":[{"index":0},{"index":1},{"index":2}]})",
      R"({"id":"a longer string than the small buffer of a std::string holds","choices":[null]})",
      R"(["x",{"a":1},[1,[2,[3]]],"y"])",
      R"(["z",{"a":2,"b":3},[1],1.5])",
      R"({"a":{"b":{"c":{"d":"deep"}}}})",
      R"({"a":{"b":{"c":[true]}}})",
      R"({"a":{"b":"flat"}})",
      "{}",
      "[]",
      R"("text")",
      "-3",
      "null",
  };
  DocumentReader reader;
  for (const std::string& held : texts) {
    for (const std::string& input : texts) {
      Json out = *json::parse(held);
      ASSERT_TRUE(reader.parse_into(input, out).has_value()) << input;
      const Json expected = *json::parse(input);
      EXPECT_EQ(to_compact(out), to_compact(expected)) << held << " -> " << input;
      EXPECT_EQ(leaves(out), leaves(expected)) << held << " -> " << input;
    }
  }
  // A part moved out of the value is built again; a failed read leaves the value as it was.
  Json out = *json::parse(texts[0]);
  Json taken = std::move(out["choices"][0]["delta"]);
  ASSERT_TRUE(reader.parse_into(texts[1], out).has_value());
  EXPECT_EQ(out, *json::parse(texts[1]));
  EXPECT_FALSE(reader.parse_into(R"({"id":"c9","choices":[)", out).has_value());
  EXPECT_EQ(out, *json::parse(texts[1]));
}

TEST(DocumentReader, StringsWithAnEscapeOrMultiByteCharacterAtEveryOffset) {
  // Strings are scanned sixteen bytes at a time, the last bytes of the text in a padded block:
  // put each kind of byte that stops the scan at every position of the first blocks and of the
  // end, a control character that must be refused and UTF-8 sequences cut at every position.
  const std::string inserts[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                 "\x7F", " "};
  // Refused with the position of the control character, or of the end quote after ill-formed
  // UTF-8.
  const std::string ill_formed[] = {"\x1F", "\xC3", "\xF0\x9F\x98", "\xA9", "\xFF"};
  DocumentReader reader;
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& insert : inserts) {
        std::string text = "[\"" + std::string(length, 'a') + "\"]";
        text.insert(2 + at, insert);
        auto got = reader.parse(text);
        ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
        EXPECT_EQ(*got, Json::parse(text)) << text;
      }
      for (const std::string& insert : ill_formed) {
        std::string text = "[\"" + std::string(length, 'a') + "\"]";
        text.insert(2 + at, insert);
        const std::string expected =
            insert == "\x1F"
                ? fmt::format(
                      "control character (\\u0000-\\u001F) found while parsing a string "
                      "at line 1 column {}",
                      at + 3)
                : fmt::format("invalid unicode code point at line 1 column {}", text.size() - 1);
        auto got = reader.parse(text);
        ASSERT_FALSE(got.has_value()) << length << " " << at << " " << insert;
        EXPECT_EQ(got.error().message(), expected) << length << " " << at;
      }
      std::string cut = "[\"" + std::string(length, 'a');
      EXPECT_FALSE(reader.parse(cut).has_value()) << cut;
    }
  }
}

TEST(DocumentReader, RefusesWhatParseRefuses) {
  struct Case {
    std::string input;
    ParseError::Kind kind;
    std::string message;  // empty: any message
  };
  const std::vector<Case> cases = {
      {"", ParseError::Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1,}", ParseError::Kind::Syntax, ""},
      {"{} {}", ParseError::Kind::Syntax, "trailing characters at line 1 column 4"},
      {"{\"a\": \"\xFF\"}", ParseError::Kind::Syntax, ""},
      {"{\"\xC3\":1}", ParseError::Kind::Syntax, ""},
      {"[1e999]", ParseError::Kind::Syntax, ""},
      {"[1,", ParseError::Kind::Syntax, ""},
      {"{\"a\" 1}", ParseError::Kind::Syntax, ""},
      {"[\"\\ud800\"]", ParseError::Kind::Syntax, ""},
      {nested(128), ParseError::Kind::TooDeep, "recursion limit exceeded at line 1 column 128"},
      {std::string(300000, '['), ParseError::Kind::TooDeep,
       "recursion limit exceeded at line 1 column 128"},
  };
  DocumentReader reader;
  for (const Case& c : cases) {
    const std::string label = c.input.substr(0, 40);
    EXPECT_FALSE(json::parse(c.input).has_value()) << label;
    auto got = reader.parse(c.input);
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().kind(), c.kind) << label;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << label;
    }
    // A failed read leaves the reader usable.
    ASSERT_TRUE(reader.parse("[1]").has_value());
  }
}

}  // namespace
}  // namespace qb::json
