/*
 * Feeds JSON texts to the record readers and the tokenizer beneath them, and checks the exact
 * error messages and the values that come out. Tables of input and message go through one helper,
 * which reads the input as a given type and compares the whole text, so a changed word or column
 * fails a case. The tables follow the stages of a read: syntax and root tag errors with a
 * position, then field errors without one, then trailing characters. Two further tests skip the
 * record layer: one compares parsed trees with nlohmann's result, the other compares the two forms
 * of the string block scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/json/record.h"
#include "core/json/record_test_types.h"

namespace qb::json::testing {
namespace {

struct ErrorCase {
  std::string input;
  // The complete expected message, including the " at line L column C" suffix where the parsing
  // stage raises the error.
  std::string error;
};

// T appears only inside the body, so callers have to name it. A mismatch does not end the loop,
// and the remaining cases still run.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = read_record<T>(c.input);
    // A successful read has no error to look at, so the case is recorded as a failure and skipped
    // before r.error() is reached.
    if (r) {
      ADD_FAILURE() << "read without error: " << c.input;
      continue;
    }
    // The input is printed because a failure points at this shared line, not at the table row.
    EXPECT_EQ(r.error().message(), c.error) << c.input;
  }
}

// The members of an "archived" event without the braces, so that tests can append to them. The
// text is 89 bytes long, and the expected columns 99 and 225 further down depend on that length.
constexpr const char* kArchived =
    R"("event":"archived","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w")";

// `extra` is one or more members without braces; an empty one would leave a trailing comma. With
// `"x":1` the result has 1 + 89 + 1 + 5 + 1 = 97 bytes, so in the case that appends " {}" the
// stray brace stands at column 99.
std::string archived_with(const std::string& extra) {
  return std::string("{") + kArchived + "," + extra + "}";
}

// Errors met while parsing, including those of the tag of the root record, carry the position.
TEST(JsonReaderErrors, ParsingStageTextsAndPositions) {
  // The column is that of the last byte consumed, which depends on the value. In
  // `{"event":"archived","event":"archived"}` the second key ends at column 27, so the duplicate
  // is reported before its value is read. A null tag is consumed first and gives column 13, the
  // end of the word, while for `{"event": ["archived"]}` the bracket at column 11 is not consumed
  // and the error stays at 10. A root array takes its first element as the tag.
  expect_errors<Event>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("x")",
       R"(invalid type: string "x", expected internally tagged enum WorkspaceEvent at line 1 column 3)"},
      {"null",
       "invalid type: null, expected internally tagged enum WorkspaceEvent at line 1 column 4"},
      {"12",
       "invalid type: integer `12`, expected internally tagged enum WorkspaceEvent at line 1 "
       "column 2"},
      {"{}", "missing field `event` at line 1 column 2"},
      {R"({"Event":"archived"})", "missing field `event` at line 1 column 20"},
      {R"({"event":"archived","event":"archived"})", "duplicate field `event` at line 1 column 27"},
      {R"({"event":6})",
       "invalid type: integer `6`, expected variant identifier at line 1 column 10"},
      {R"({"event": ["archived"]})",
       "invalid type: sequence, expected variant identifier at line 1 column 10"},
      {R"({"event":null})", "invalid type: null, expected variant identifier at line 1 column 13"},
      {R"({"event":"Archived"})",
       "unknown variant `Archived`, expected one of `registered`, `archived`, `renamed` at line 1 "
       "column 19"},
      {R"({"event":"archived "})",
       "unknown variant `archived `, expected one of `registered`, `archived`, `renamed` at line 1 "
       "column 20"},
      // The tag is checked where it stands: a bad tag wins over a later syntax error, an earlier
      // syntax error wins over the tag.
      {R"({"event":"nope","a":tru})",
       "unknown variant `nope`, expected one of `registered`, `archived`, `renamed` at line 1 "
       "column 15"},
      {R"({"a":tru,"event":"nope"})", "expected ident at line 1 column 9"},
      // A missing tag is reported before any field fault.
      {R"({"schema_version":"x"})", "missing field `event` at line 1 column 22"},
      {"[]", "missing field `event` at line 1 column 2"},
      {"[ 5 ]", "invalid type: integer `5`, expected variant identifier at line 1 column 3"},
  });
}

TEST(JsonReaderErrors, SyntaxTextsAndPositions) {
  // Reading as Json leaves out field rules, so only syntax can fail. An unexpected byte is
  // reported at its own column: in `{"a" 1}` the 1 stands at column 6. Text that runs out gives
  // the column of its last byte. A truncated number differs by what follows: "1." alone is an EOF
  // error, but `{"a":1.}` is an invalid number at the brace. The invalid byte 0xFF at column 3 is
  // reported at column 4, the closing quote of its string.
  expect_errors<Json>({
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
      {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"a":"\u12"})", "invalid escape at line 1 column 12"},
      {R"({"a":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {std::string("{\"a\":\"\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {std::string("[\"\xff\"]"), "invalid unicode code point at line 1 column 4"},
      {R"({"a":"abc)", "EOF while parsing a string at line 1 column 9"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
  });
}

// Field errors carry no position; the first fault in member order wins, then missing fields in
// declared order, and trailing characters come last.
TEST(JsonReaderErrors, FieldStageTexts) {
  // A repeated name is rejected before its value is looked at, so the second schema_version gives
  // the duplicate error although 256 would not fit either. A null counts as an occurrence, as the
  // two `name` members show. A field fault also wins over the trailing x.
  expect_errors<Event>({
      {archived_with(R"("schema_version":256)"), "duplicate field `schema_version`"},
      {R"({"event":"archived","schema_version":256})", "invalid value: integer `256`, expected u8"},
      {R"({"schema_version":-1,"event":"archived"})", "invalid value: integer `-1`, expected u8"},
      {R"({"event":"archived","schema_version":1.0})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"event":"archived","schema_version":"1"})", R"(invalid type: string "1", expected u8)"},
      {R"({"event":"archived","schema_version":1,"event_id":null})",
       "invalid type: null, expected a string"},
      {R"({"event":"archived","schema_version":1})", "missing field `event_id`"},
      {R"({"event":"archived","occurred_at":"t"})", "missing field `schema_version`"},
      {R"({"event":"archived","event_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"event":"registered","name":null,"name":"x"})", "duplicate field `name`"},
      {R"({"event":"archived","schema_version":1,"event_id":1} x)",
       "invalid type: integer `1`, expected a string"},
      {archived_with(R"("x":1)") + " {}", "trailing characters at line 1 column 99"},
      // Nested values are read by their own rules, still without positions.
      {R"({"event":"renamed","mode":"On"})",
       "unknown variant `On`, expected one of `auto`, `on`, `off`"},
      {R"({"event":"renamed","binding":"x"})",
       R"(invalid type: string "x", expected struct Binding)"},
      {R"({"event":"renamed","binding":["a","b","c"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"event":"renamed","binding":{"agent_id":"a","x":1}})",
       "unknown field `x`, expected `agent_id` or `profile_id`"},
  });
}

// An integer outside the member's range is an "invalid value", while another kind of JSON value is
// mostly an "invalid type". Numbers written with a fraction or exponent are floating point even
// when whole, so 1e2 is refused for a u8; so are -0 and 18446744073709551616, one more than a u64
// holds. The tag errors of `inner` have no position, because only a root tag is checked during
// parsing. Unlike Event, Kinds refuses unknown members.
TEST(JsonReaderErrors, MemberKindTexts) {
  expect_errors<Kinds>({
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u8":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"u8":-0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"u8":1e2})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"u8":1.5e-7})", "invalid type: floating point `1.5e-7`, expected u8"},
      {R"({"u8":0.00001})", "invalid type: floating point `0.00001`, expected u8"},
      {R"({"u8":1e16})", "invalid type: floating point `1e16`, expected u8"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"u8":"a\"b\\c\nd\u001b"})", R"(invalid type: string "a\"b\\c\nd\u{1b}", expected u8)"},
      {R"({"u8":true})", "invalid type: boolean `true`, expected u8"},
      {R"({"ratio":"x"})", R"(invalid type: string "x", expected f64)"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"text":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"text":{}})", "invalid type: map, expected a string"},
      {R"({"list":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"list":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"by_name":[]})", "invalid type: sequence, expected a map"},
      {R"({"by_name":{"a":-3}})", "invalid value: integer `-3`, expected u32"},
      {R"({"binding":"x"})", R"(invalid type: string "x", expected struct Binding)"},
      {R"({"binding":{}})", "missing field `agent_id`"},
      {R"({"binding":[]})", "invalid length 0, expected struct Binding with 2 elements"},
      {R"({"binding":["a"]})", "invalid length 1, expected struct Binding with 2 elements"},
      {R"({"binding":["a",null,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"mode":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `on`, `off`"},
      {R"({"side":"up"})", "unknown variant `up`, expected `left` or `right`"},
      {R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"on":null,"off":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"On":null}})", "unknown variant `On`, expected one of `auto`, `on`, `off`"},
      {R"({"mode":{"on":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":{"on":{}}})", "invalid type: map, expected unit"},
      {R"({"inner":"x"})",
       R"(invalid type: string "x", expected internally tagged enum WorkspaceEvent)"},
      {R"({"inner":{}})", "missing field `event`"},
      {R"({"inner":{"event":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"inner":{"event":"archived","event":"x"}})", "duplicate field `event`"},
      {R"({"inner":[]})", "missing field `event`"},
      {R"({"bogus":1})",
       "unknown field `bogus`, expected one of `u8`, `u16`, `u32`, `u64`, `i32`, `i64`, `ratio`, "
       "`flag`, `text`, `list`, `by_name`, `binding`, `mode`, `side`, `inner`"},
      {R"({"u8":1,"u8":2})", "duplicate field `u8`"},
  });
}

TEST(JsonReaderErrors, RecordArrayFormAndRootType) {
  // A record may also be an array of its members in order. A faulty element wins over a wrong
  // length: `[8080,"a",1]` is short as well, but reports the 1. The number 70000 as the root has
  // the wrong type and gets a position, while as `port` it is only out of range and gets none.
  expect_errors<Auth>({
      {"[8080]", "invalid length 1, expected struct AuthFile with 5 elements"},
      {R"([8080,"a","b","c","d","e"])", "invalid length 6, expected fewer elements in array"},
      {R"([8080,"a",1])", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", R"(invalid type: string "a", expected u16)"},
      {R"("x")", R"(invalid type: string "x", expected struct AuthFile at line 1 column 3)"},
      {"70000", "invalid type: integer `70000`, expected struct AuthFile at line 1 column 5"},
      {R"({"port":70000,"token":"t"})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":"8080","token":"t"})", R"(invalid type: string "8080", expected u16)"},
      {R"({"token":"t"})", "missing field `port`"},
  });
  // The tag element is not counted in the length: the first array has four elements but is
  // reported as length 3.
  expect_errors<Event>({
      {R"(["archived",1,"e","t"])",
       "invalid length 3, expected struct variant WorkspaceEvent::Archived with 4 elements"},
      {R"(["archived",1,"e","t","w",null])", "invalid length 5, expected 4 elements in sequence"},
  });
}

// A depth of 3 gives "[[[]]]", so the bracket that opens level k stands at column k. The depth
// must not be negative, since the cast would turn it into a huge count.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReaderErrors, NestingLimit) {
  EXPECT_TRUE(read_record<Json>(nested_arrays(127)));
  auto deep = read_record<Json>(nested_arrays(128));
  ASSERT_FALSE(deep);
  // The error comes at the 128th opening bracket, before any closing one is read.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(deep.error().line, 1u);
  EXPECT_EQ(deep.error().column, 128u);

  // The record's own object is the first level; an ignored member counts like any other.
  EXPECT_TRUE(read_record<Event>(archived_with(R"("deep":)" + nested_arrays(126))));
  // The braces, the 89 fixed bytes, the comma and `"deep":` put 98 bytes before the first bracket.
  // The object is level 1, so the 127th bracket opens level 128, at column 98 + 127 = 225.
  auto event = read_record<Event>(archived_with(R"("deep":)" + nested_arrays(127)));
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "recursion limit exceeded at line 1 column 225");
}

// The free value of a parsed document is what nlohmann's own parse gives: members in first-seen
// order, a repeated key taking its last value, in small objects and in ones large enough for the
// keys to be indexed.
TEST(JsonReaderValues, FreeValuesMatchTheLibraryParse) {
  std::string large = "{";
  // The index wraps at 35, so k0 to k4 appear twice: k0 is first 0 and ends as 35.
  for (int i = 0; i < 40; ++i)
    large += "\"k" + std::to_string(i % 35) + "\":" + std::to_string(i) + ",";
  // Completes the text after the loop's last comma and gives k3 a third value, after 3 and 38,
  // with a repeated key nested inside it.
  large += "\"k3\":[1,{\"a\":1,\"a\":{\"b\":\"x\"}}]}";
  // In the case with two `x` members the later object replaces the earlier one whole; the two are
  // not merged.
  const std::string cases[] = {
      R"(null)",
      R"([1,-2,2.5,"s\n\u00e9",true,false,null,[],{}])",
      R"({"b":1,"a":2,"b":3})",
      R"({"x":{"y":{"z":[{"q":1,"q":2}]}},"x":{"w":0}})",
      large,
  };
  for (const std::string& text : cases) {
    // The document's unescaped strings are views into `text`, which therefore has to outlive it.
    detail::Doc doc;
    ReadError error;
    ASSERT_TRUE(detail::parse_document(text, doc, nullptr, error)) << error.text;
    // Nodes are stored in pre-order, so node 0 is the root and its value is the whole document.
    EXPECT_EQ(to_compact(detail::to_value(doc, 0)), to_compact(Json::parse(text))) << text;
  }
}

// The vector form of the string block scan flags what the byte-by-byte form flags: every byte
// value at every place of a block, among plain bytes and among other flagged ones.
TEST(JsonStringBlocks, VectorAndByteFormsAgree) {
  // The fillers set no bit, the `stop` bit and the `high` bit in turn, so a bit lost or spilled
  // between neighbouring bytes shows up. Where SSE2 is not available, string_block calls the byte
  // form and the comparison holds trivially.
  for (const char filler : {'a', '"', '\x80'}) {
    // An int is needed to count to 256; an unsigned char would wrap to 0 and never end the loop.
    for (int value = 0; value < 256; ++value) {
      for (std::size_t at = 0; at < 16; ++at) {
        char block[16];
        std::fill(std::begin(block), std::end(block), filler);
        block[at] = static_cast<char>(value);
        const detail::BlockBits fast = detail::string_block(block);
        const detail::BlockBits bytes = detail::string_block_bytes(block);
        // With 'a' as filler and 0x1F at place 3 both forms give `stop` = 8; with 0x20 there they
        // give 0.
        ASSERT_EQ(fast.stop, bytes.stop) << value << " at " << at;
        ASSERT_EQ(fast.high, bytes.high) << value << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qb::json::testing
