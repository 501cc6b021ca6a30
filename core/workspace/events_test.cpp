/*
 * Checks the line format of WorkspaceEvent in both directions and the exact texts of its errors.
 * Lines are built from a fixed head, so an event read from one can be written back and compared
 * byte for byte. Separate tables cover lines that read back unchanged, odd lines that are still
 * accepted, and lines that are refused. The last tests go through the registered maker, once with
 * a path that cannot be written and a real log file, and once to check the generated head.
 */
#include "core/workspace/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/jsonl.h"
#include "core/testing/temp_dir.h"

namespace qb::workspace {
namespace {

// Has no comma at either end: line() puts one before it, and the text that follows must bring its
// own.
constexpr std::string_view kHead =
    R"("schema_version":1,"event_id":"evt_1","occurred_at":"2025-03-04T05:06:07.089Z")";

// Builds one record with the tag first, the order in which serialize writes it. `rest` is either
// empty or starts with a comma.
std::string line(std::string_view tag, std::string_view rest) {
  return R"({"event":")" + std::string(tag) + R"(",)" + std::string(kHead) + std::string(rest) +
         "}";
}

constexpr std::string_view kRegisteredRest =
    R"(,"workspace_id":"ws_a","cwd":"/home/u/proj","name":"proj","is_general":false)";

TEST(WorkspaceEvents, WrittenLinesReadBackToTheSameBytes) {
  // Besides ordinary values these cover empty texts, a relative path, an escaped line feed, and a
  // slash and a non-ASCII letter that must stay unescaped.
  const std::string lines[] = {
      line("registered", kRegisteredRest),
      line("registered",
           R"(,"workspace_id":"general","cwd":"C:\\Users\\u","name":"","is_general":true)"),
      line("registered",
           R"(,"workspace_id":"","cwd":"rel/does-not-exist","name":"a\nb/é","is_general":false)"),
      line("registered", R"(,"workspace_id":"ws_a","cwd":"","name":"x","is_general":false)"),
      line("archived", R"(,"workspace_id":"ws_a")"),
  };
  for (const auto& text : lines) {
    auto read = WorkspaceEvent::deserialize(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    // Equal bytes prove more than equal events: field order, spacing and escaping must match too.
    EXPECT_EQ(read->serialize(), text);
  }
  // The doubled backslashes of the JSON text are escapes, so the path itself holds single ones.
  auto windows = WorkspaceEvent::deserialize(lines[1]);
  EXPECT_EQ(std::get<WorkspaceEvent::Registered>(windows->kind).cwd.native(), "C:\\Users\\u");
}

TEST(WorkspaceEvents, ReaderTolerance) {
  // Each of these reads to the event of `want` (by bytes written back).
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string registered = line("registered", kRegisteredRest);
  const std::string archived = line("archived", R"(,"workspace_id":"ws_a")");
  // Only an exact top-level "event" key counts as the tag. Other unknown keys are skipped, even
  // when they repeat, as "x" does here.
  const Case cases[] = {
      // tag last and in the middle
      {std::string("{") + std::string(kHead) + std::string(kRegisteredRest) +
           R"(,"event":"registered"})",
       registered},
      {R"({"workspace_id":"ws_a",)" + std::string(kHead) + R"(,"event":"archived"})", archived},
      // fields of the other variant, unknown and deep values, a nested "event", an "Event" key
      {line("archived", R"(,"workspace_id":"ws_a","cwd":"/x","name":"n","is_general":true)"),
       archived},
      {line("archived",
            R"(,"Event":"registered","x":[[[{"event":1}]]],"workspace_id":"ws_a","x":2)"),
       archived},
      // 127 levels of nesting (the record's object being the first) still read
      {R"({"event":"archived","x":)" + std::string(126, '[') + std::string(126, ']') + "," +
           std::string(kHead) + R"(,"workspace_id":"ws_a"})",
       archived},
      // white space and a carriage return around the value
      {" \t" + archived + " \r", archived},
  };
  for (const auto& c : cases) {
    auto read = WorkspaceEvent::deserialize(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    // Writing puts the tag first and drops what was skipped, so differently arranged inputs end in
    // the same text.
    EXPECT_EQ(read->serialize(), c.want) << c.text;
  }
}

// Reading fails in two stages, and the table follows their order. A missing or unknown tag wins
// over a wrongly typed field even when that field stands first, as in the row with "nope".
TEST(WorkspaceEvents, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One level more than the reader allows: the object and 127 brackets make 128. The 24 characters
  // before the brackets put the last of them at column 24 + 127 = 151, where the error is
  // reported.
  const std::string deep = R"({"event":"archived","x":)" + std::string(127, '[');
  // Columns count from 1 and point at the character where reading stopped. The second "event" key,
  // for example, ends at column 27. When two fields are missing, the error names the one described
  // first, so `cwd` comes before `name`. The accepted record before the trailing braces is 118
  // characters long, which puts the first extra one at column 119; a wrong field type in the same
  // place is reported instead of the extra text.
  const Case cases[] = {
      // First stage: the value, its tag, its syntax; these carry the position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("registered")",
       "invalid type: string \"registered\", expected internally tagged enum WorkspaceEvent at "
       "line 1 column 12"},
      {"null",
       "invalid type: null, expected internally tagged enum WorkspaceEvent at line 1 column 4"},
      {"{}", "missing field `event` at line 1 column 2"},
      // a wrongly typed field does not hide the missing tag
      {R"({"Event":"registered","schema_version":"x"})",
       "missing field `event` at line 1 column 43"},
      {R"({"event":"Registered"})",
       "unknown variant `Registered`, expected `registered` or `archived` at line 1 column 21"},
      {R"({"event":" registered"})",
       "unknown variant ` registered`, expected `registered` or `archived` at line 1 column 22"},
      {R"({"schema_version":"1","event":"nope"})",
       "unknown variant `nope`, expected `registered` or `archived` at line 1 column 36"},
      {R"({"event":1,"event":"archived"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"event":"archived","event":"archived"})", "duplicate field `event` at line 1 column 27"},
      {R"({"event":"archived","x":[1,})", "expected value at line 1 column 28"},
      {deep + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 151"},
      // Second stage: the fields, without position.
      {line("registered", R"(,"workspace_id":"ws_a","name":"proj","is_general":false)"),
       "missing field `cwd`"},
      {line("registered", R"(,"workspace_id":"ws_a","is_general":false)"), "missing field `cwd`"},
      {line("registered", R"(,"workspace_id":"ws_a","cwd":"/p","name":"proj")"),
       "missing field `is_general`"},
      {line("registered", R"(,"workspace_id":"ws_a","cwd":"/p","name":"proj","is_general":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {line("registered", R"(,"workspace_id":"ws_a","cwd":null,"name":"proj","is_general":true)"),
       "invalid type: null, expected path string"},
      {line("registered", R"(,"workspace_id":"ws_a","cwd":"/p","name":null,"is_general":true)"),
       "invalid type: null, expected a string"},
      {line("archived", ""), "missing field `workspace_id`"},
      {line("archived", R"(,"workspace_id":"a","workspace_id":"a")"),
       "duplicate field `workspace_id`"},
      {R"({"event":"archived","schema_version":256})", "invalid value: integer `256`, expected u8"},
      {R"({"event":"archived","schema_version":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"event":"archived","schema_version":1.0})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"event":"archived","schema_version":"1"})", "invalid type: string \"1\", expected u8"},
      {R"({"event":"archived","schema_version":1,"event_id":null})",
       "invalid type: null, expected a string"},
      // Trailing characters are checked last.
      {line("archived", R"(,"workspace_id":"a")") + "{}",
       "trailing characters at line 1 column 119"},
      {line("archived", R"(,"workspace_id":5)") + "{}",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = WorkspaceEvent::deserialize(c.text);
    // Fatal, because error() may only be called on a result that holds no event.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(WorkspaceEvents, PathThatIsNotUtf8IsNotWrittenNorAppended) {
  // The byte 0xFF never occurs in UTF-8. Making the event still succeeds; the path is refused only
  // when it is written.
  const auto event = WorkspaceEvent::registered(WorkspaceId("ws_a"), "/tmp/a\xFF", "a", false);
  EXPECT_EQ(event.serialize().error(), "path contains invalid UTF-8 characters");

  const qb::testing::TempDir dir("workspace-events");
  const auto log = dir / "workspaces.jsonl";
  const auto good = WorkspaceEvent::registered(WorkspaceId("ws_b"), "/tmp/b", "b", false);
  // A good event goes in first, so the final read can show that the failed append neither damaged
  // it nor left part of a line behind.
  ASSERT_TRUE(storage::jsonl::append_event(log, good));
  auto failed = storage::jsonl::append_event(log, event);
  ASSERT_FALSE(failed);
  // The log puts its own prefix before the text that serialize returned.
  EXPECT_EQ(failed.error().message(),
            "failed to serialize jsonl event: path contains invalid UTF-8 characters");
  auto events = storage::jsonl::read_events<WorkspaceEvent>(log);
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, std::vector{good});
}

TEST(WorkspaceEvents, MadeEventsCarryAFreshHead) {
  const auto general =
      WorkspaceEvent::registered(general_workspace_id(), "/home/u", "General", true);
  const auto other = WorkspaceEvent::registered(WorkspaceId::create(), "/home/u/p", "p", false);
  // A reference into `general`, which must outlive it.
  const auto& g = std::get<WorkspaceEvent::Registered>(general.kind);
  EXPECT_EQ(g.schema_version, 1);
  EXPECT_EQ(g.workspace_id.as_str(), "general");
  EXPECT_NE(g.event_id, other.head().event_id);
  // The id and time differ on each run, so they are taken from the event itself; the rest of the
  // line, including the field order, is fixed.
  EXPECT_EQ(
      general.serialize().value(),
      R"({"event":"registered","schema_version":1,"event_id":")" + g.event_id +
          R"(","occurred_at":")" + g.occurred_at +
          R"(","workspace_id":"general","cwd":"/home/u","name":"General","is_general":true})");
  EXPECT_TRUE(other.workspace_id().as_str().starts_with("ws_"));
}

}  // namespace
}  // namespace qb::workspace
