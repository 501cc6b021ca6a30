/*
 * Checks the record reader and writer on the shared test types. A filled record is written,
 * compared with a fixed line and read back, both from text and from a parsed value. Further tests
 * cover where the tag of an event may stand, the object and array forms of records, escapes in
 * strings, and the stage, path and position given with an error. The fixed line and the function
 * that fills the record describe the same data, so a change to one needs the same change to the
 * other.
 */
#include "core/json/record.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/record_test_types.h"

namespace qb::json::testing {
namespace {

Sample full_sample() {
  Sample s;
  s.u8 = 255;
  s.u16 = 65535;
  s.u32 = 4294967295u;
  s.u64 = 18446744073709551615ull;
  // The lowest value is reached by subtraction because 2147483648 does not fit an int, and the
  // minus sign is not part of the literal. The next line does the same for 64 bits.
  s.i32 = -2147483647 - 1;
  s.i64 = -9223372036854775807ll - 1;
  s.ratio = 0.25;
  s.flag = true;
  s.text = "line\nfeed \"quoted\" \x1b é /";
  s.id = Id{"ws_1"};
  s.mode = Mode::Off;
  s.binding = Binding{"codex", "p1"};
  s.list = {"a", std::nullopt};
  // Entered as b, then a, but the map sorts its keys, so the expected line has a first. The Json
  // value in extra keeps its own order instead, z before a.
  s.by_name = {{"b", Binding{"x", std::nullopt}}, {"a", Binding{"y", "q"}}};
  s.extra = Json::parse(R"({"z":1,"a":[true,null]})");
  s.source = "path";
  Renamed r;
  r.schema_version = 1;
  r.event_id = "evt";
  r.occurred_at = "now";
  r.workspace_id = Id{"w"};
  r.mode = Mode::On;
  s.event.value = r;
  return s;
}

constexpr const char* kSampleLine =
    R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
    R"("i64":-9223372036854775808,"ratio":0.25,"flag":true,)"
    R"("text":"line\nfeed \"quoted\" \u001b é /","id":"ws_1","mode":"off",)"
    R"("binding":{"agent_id":"codex","profile_id":"p1"},"note":null,"list":["a",null],)"
    R"("by_name":{"a":{"agent_id":"y","profile_id":"q"},"b":{"agent_id":"x"}},)"
    R"("extra":{"z":1,"a":[true,null]},"source":"path",)"
    R"("event":{"event":"renamed","schema_version":1,"event_id":"evt","occurred_at":"now",)"
    R"("workspace_id":"w","mode":"on"}})";

TEST(JsonRecord, RoundTripOfEveryMemberKind) {
  Sample s = full_sample();
  std::string line = write_record_compact(s);
  EXPECT_EQ(line, kSampleLine);
  auto back = read_record<Sample>(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // The same record from an already parsed value.
  auto from_value = from_json<Sample>(Json::parse(line));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, s);

  // Defaults fill missing keys; written-when-not-empty members come back.
  Json value = to_json(s);
  // The writer always puts source in, so it has to be taken out for its default to be used. The
  // key args is new here, since an empty list was not written.
  remove_member(value, "source");
  value["args"] = Json::array({"--x"});
  auto defaulted = from_json<Sample>(value);
  ASSERT_TRUE(defaulted) << defaulted.error().message();
  EXPECT_EQ(defaulted->source, "manual_path");
  EXPECT_EQ(defaulted->args, std::vector<std::string>{"--x"});
  EXPECT_EQ(to_json(*defaulted)["args"], Json::array({"--x"}));
}

TEST(JsonRecord, TagMayStandAnywhere) {
  Archived a;
  a.schema_version = 1;
  a.event_id = "e";
  a.occurred_at = "t";
  a.workspace_id = Id{"w"};
  const Event expected{a};
  const std::string written = write_record_compact(expected);
  EXPECT_EQ(
      written,
      R"({"event":"archived","schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w"})");
  // The first text has the tag after the other keys, so which variant the fields belong to is not
  // known until the end of the object. In the third, path holds a number although Registered has
  // it as a string; this does no harm, as the tag selects Archived.
  for (
      const char* line : {
          R"({"schema_version":1,"event_id":"e","occurred_at":"t","workspace_id":"w","event":"archived"})",
          R"({"schema_version":1,"event_id":"e","event":"archived","occurred_at":"t","workspace_id":"w"})",
          // Keys of other variants, unknown keys (also repeated) and a nested "event" are ignored.
          R"({"x":{"event":"nope"},"x":1,"path":7,"event":"archived","schema_version":1,)"
          R"("event_id":"e","occurred_at":"t","workspace_id":"w"})"
          " \r\n",
          // The array form: the tag, then the fields in order.
          R"(["archived",1,"e","t","w"])",
      }) {
    auto r = read_record<Event>(line);
    ASSERT_TRUE(r) << line << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << line;
  }
}

TEST(JsonRecord, OptionalsAndEnumForms) {
  // Missing and null optionals are absent; an empty object stands for a unit in a tagged record.
  auto r = read_record<Event>(
      R"({"event":"renamed","schema_version":0,"event_id":"","occurred_at":"","workspace_id":"",)"
      R"("mode":{"on":{}},"binding":null})");
  ASSERT_TRUE(r) << r.error().message();
  const auto& renamed = std::get<Renamed>(r->value);
  EXPECT_EQ(renamed.mode, Mode::On);
  EXPECT_FALSE(renamed.binding.has_value());

  // The element for profile_id may be null but not missing, because its description does not let
  // the array end early. The second attempt supplies the null and succeeds.
  auto k = read_record<Kinds>(R"({"mode":{"off":null},"binding":["a"],"u8":0,"i64":-1})");
  ASSERT_FALSE(k);  // a two-field record given one element
  k = read_record<Kinds>(R"({"mode":{"off":null},"binding":["a",null],"u8":0,"i64":-1})");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->mode, Mode::Off);
  EXPECT_EQ(k->binding, (Binding{"a", std::nullopt}));
  // Members come out in the order of the description, not of the input, where mode stood first. A
  // u8 of 0 is written because the optional holds a value.
  EXPECT_EQ(to_compact(to_json(*k)),
            R"({"u8":0,"i64":-1,"binding":{"agent_id":"a"},"mode":"off"})");
}

TEST(JsonRecord, AuthFileForms) {
  struct Case {
    const char* input;
    bool ok;
  };
  // The array form may stop after token, since the three fields that follow are marked as able to
  // end it; an empty array still lacks port and token. Unknown keys such as extra are skipped, but
  // a repeated known key is refused. Spaces after the value are accepted and other characters are
  // not.
  const Case cases[] = {
      {R"({"port":8080,"token":"t","mcp_token":null,"extra":[1]})", true},
      {R"([8080,"t"])", true},
      {R"([8080,"t",null,"b"])", true},
      {R"({"port":0,"token":""})", true},
      {R"({"port":65535,"token":"t"}  )", true},
      {R"({"port":8080})", false},
      {R"({"port":8080,"token":"t","token":"t"})", false},
      {R"({"port":8080,"token":"t"}x)", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_record<Auth>(c.input).has_value(), c.ok) << c.input;
  }
  auto arr = read_record<Auth>(R"([8080,"t",null,"b"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (Auth{8080, "t", std::nullopt, "b", std::nullopt}));
  // A record read from an array is still written as an object, without its absent members.
  EXPECT_EQ(write_record_compact(*arr), R"({"port":8080,"token":"t","bridge_token":"b"})");
}

TEST(JsonRecord, StringsAreUnescaped) {
  auto r = read_record<Kinds>(R"({"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ReadRecordTraced, NamesTheStageThePathAndWhereItStopped) {
  struct Case {
    std::string text;
    ReadStage stage;
    std::string message;  // empty: only the stage is checked
  };
  // For a wrong number the column is that of its last character: -1 fills columns 23 and 24, and
  // 24 is reported. The text with inner has both an incomplete event and a stray 2 after the
  // record; the record fault is the one reported.
  const Case cases[] = {
      {R"({"list":["a",3]})", ReadStage::Record,
       "list[1]: invalid type: integer `3`, expected a string at line 1 column 14"},
      {R"({"by_name":{"x":1,"y":-1}})", ReadStage::Record,
       "by_name.y: invalid value: integer `-1`, expected u32 at line 1 column 24"},
      // A missing field stops at the end of its object; a fault of the root has no path.
      {R"({"binding":{}})", ReadStage::Record,
       "binding: missing field `agent_id` at line 1 column 13"},
      {"\n  7", ReadStage::Record,
       "invalid type: integer `7`, expected struct Kinds at line 2 column 3"},
      {R"({"inner":{"event":"archived","workspace_id":"w"}} 2)", ReadStage::Record, ""},
      {R"({"u8":1} 2)", ReadStage::Trailing, "trailing characters at line 1 column 10"},
      {R"({"u8":)", ReadStage::Syntax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_record_traced<Kinds>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().stage, c.stage);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  auto ok = read_record_traced<Kinds>(R"({"list":["a"],"binding":{"agent_id":"x"}} )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->binding->agent_id, "x");
}

}  // namespace
}  // namespace qb::json::testing
