/*
 * Checks the exact texts that compact_text and the tool summary steps give for chosen payloads.
 * The main table runs each JSON payload through both summarize and activity_text, so the
 * transcript text and the activity phrase are held to the same reading of kind, status and detail.
 * The other tests probe length limits and status words with small inputs built in place. No state
 * passes between tests, so their order does not matter.
 */
#include "tui/view/tool_summary.h"

#include <gtest/gtest.h>

namespace qb::tui::view {
namespace {

using json::Json;
using namespace tool_summary;

Json parse(std::string_view s) {
  return Json::parse(s);
}

TEST(CompactText, CollapsesWhiteSpaceAndCapsAt120Characters) {
  // U+3000 is the ideographic space, three bytes in UTF-8, so trimming and collapsing ASCII blanks
  // alone would leave it in the result.
  EXPECT_EQ(compact_text("  a \t\n b\u3000c  "), "a b c");
  EXPECT_EQ(compact_text(" \n "), "");
  const std::string exact(120, 'x');
  EXPECT_EQ(compact_text(exact), exact);
  // Characters, not bytes: 121 two-byte characters keep 120 of them.
  std::string wide;
  // The input is 242 bytes; the expected text keeps 240 of them and adds the ellipsis.
  for (int i = 0; i < 121; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 120; ++i) kept += "\u00e9";
  EXPECT_EQ(compact_text(wide), kept + "\u2026");
}

// "Merge branches" is a search because its name contains "rg". "find-ish" with a glob is a search
// without detail, while "walker" with the same glob is a list, so the name is weighed before that
// key; yet a query key outranks the name "edit". Of five paths, the empty one is skipped and the
// first three of the rest are kept.
TEST(ToolSummary, SummariesAndActivitiesOfUpdates) {
  struct Case {
    const char* name;
    const char* payload;
    // None means no transcript entry is expected, though an activity phrase still is, such as
    // "working" for an empty object. In the permission request the nested toolCallId does not
    // become the call id.
    std::optional<ToolSummary> summary;
    const char* activity;
  } cases[] = {
      {"command in raw input",
       R"({"toolCallId":"call_1","title":"Run tests","kind":"execute","status":"in_progress",
           "rawInput":{"command":"ls   -la"}})",
       ToolSummary{"call_1", "Ran\nls -la"}, "running ls -la"},
      {"failed command",
       R"({"toolCallId":"call_1","title":"Run tests","kind":"execute","status":"failed",
           "rawInput":{"command":"ls   -la"}})",
       ToolSummary{"call_1", "Failed\nls -la"}, "command failed: ls -la"},
      {"read with a location and line",
       R"({"toolCallId":"c2","kind":"read","status":"completed",
           "locations":[{"path":"notes/todo.txt","line":42}]})",
       ToolSummary{"c2", "Explored\nRead notes/todo.txt:42"}, "read: notes/todo.txt:42"},
      {"fractional line is left out",
       R"({"toolCallId":"c2","kind":"read","status":"completed",
           "locations":[{"path":"notes/todo.txt","line":4.5}]})",
       ToolSummary{"c2", "Explored\nRead notes/todo.txt"}, "read: notes/todo.txt"},
      {"negative line is left out",
       R"({"kind":"read","locations":[{"path":"notes/todo.txt","line":-1}]})",
       ToolSummary{std::nullopt, "Explored\nRead notes/todo.txt"}, "reading: notes/todo.txt"},
      {"merge contains rg", R"({"title":"Merge branches"})",
       ToolSummary{std::nullopt, "Explored\nSearch"}, "searching"},
      {"unnamed", R"({"title":"tool"})", std::nullopt, "working"},
      {"empty", R"({})", std::nullopt, "working"},
      {"unnamed failure", R"({"status":"error"})", std::nullopt, "tool failed"},
      {"query with site", R"({"rawInput":{"query":"async io","site":"manual"}})",
       ToolSummary{std::nullopt, "Explored\nSearch async io (manual)"},
       "search: async io (manual)"},
      {"query holding the site", R"({"rawInput":{"query":"site:manual async io","site":"manual"}})",
       ToolSummary{std::nullopt, "Explored\nSearch site:manual async io"},
       "search: site:manual async io"},
      {"short output line",
       R"({"title":"Run","kind":"execute","rawInput":{"cmd":"true"},"rawOutput":"ok"})",
       ToolSummary{std::nullopt, "Ran\ntrue\nOutput ok"}, "running true"},
      {"array of paths",
       R"({"kind":"read","rawInput":{"path":["a.txt","","b.txt","c.txt","d.txt"]}})",
       ToolSummary{std::nullopt, "Explored\nRead a.txt, b.txt, c.txt"},
       "reading: a.txt, b.txt, c.txt"},
      {"permission request shape",
       R"({"toolCall":{"toolCallId":"c9","title":"Write config","kind":"edit","rawInput":{"path":"a.toml"}}})",
       ToolSummary{std::nullopt, "Edited\nEdit a.toml"}, "editing: a.toml"},
      {"named other tool", R"({"title":"mcp_fetch_thing","status":"completed"})",
       ToolSummary{std::nullopt, "Used\nmcp_fetch_thing"}, "used mcp_fetch_thing"},
      {"other tool failing", R"({"title":"mcp_thing","status":"Failed"})",
       ToolSummary{std::nullopt, "Failed\nmcp_thing"}, "mcp_thing failed"},
      {"query key beats an edit name", R"({"title":"edit","query":"needle"})",
       ToolSummary{std::nullopt, "Explored\nSearch needle"}, "search: needle"},
      {"glob key", R"({"title":"find-ish","glob":"*.rs"})",
       ToolSummary{std::nullopt, "Explored\nSearch"}, "searching"},
      {"list by glob key", R"({"title":"walker","glob":"*.rs"})",
       ToolSummary{std::nullopt, "Explored\nList *.rs"}, "list: *.rs"},
      {"blank title falls through", R"({"title":"   ","kind":"shell","command":"make"})",
       ToolSummary{std::nullopt, "Ran\nmake"}, "running make"},
      {"number as raw input text", R"({"kind":"execute","rawInput":{"n":3},"arguments":[1,true]})",
       ToolSummary{std::nullopt, "Ran\n1, true"}, "running 1, true"},
      {"id keys in order", R"({"tool_call_id":"b","id":"c","title":"Bash","command":"x"})",
       ToolSummary{"b", "Ran\nx"}, "running x"},
  };
  for (const auto& c : cases) {
    const auto obj = parse(c.payload);
    EXPECT_EQ(summarize(obj), c.summary) << c.name;
    EXPECT_EQ(activity_text(obj), c.activity) << c.name;
  }
}

TEST(ToolSummary, OutputsAndNamesAtTheirLimits) {
  // An output over 100 characters is dropped whole, not shortened, so at 101 only the label and
  // command remain. The arrow reads the optional unchecked, so each payload in this test must give
  // a summary.
  const std::string long_out(101, 'o');
  EXPECT_EQ(summarize(Json{{"title", "Bash"}, {"command", "x"}, {"output", long_out}})->text,
            "Ran\nx");
  EXPECT_EQ(
      summarize(Json{{"title", "Bash"}, {"command", "x"}, {"output", std::string(100, 'o')}})->text,
      "Ran\nx\nOutput " + std::string(100, 'o'));
  // An object as the result adds no output line, even with a short text inside.
  EXPECT_EQ(summarize(parse(R"({"title":"Bash","command":"x","result":{"text":"ok"}})"))->text,
            "Ran\nx");
  // A long name, unlike a long output, is cut: 300 characters become 120 and an ellipsis.
  const std::string title(300, 't');
  EXPECT_EQ(summarize(Json{{"title", title}})->text, "Used\n" + std::string(120, 't') + "\u2026");
}

// A blank status counts as running, and "done with error" as failed, so a failure word need not be
// the whole status.
TEST(ToolSummary, StatusWordsAfterLowerCasing) {
  struct Case {
    const char* status;
    ToolStatus want;
  } cases[] = {
      {"pending", ToolStatus::Running},     {"in_progress", ToolStatus::Running},
      {"completed", ToolStatus::Completed}, {"Completed", ToolStatus::Completed},
      {"CANCELLED", ToolStatus::Failed},    {"done with error", ToolStatus::Failed},
      {"failed", ToolStatus::Failed},       {"   ", ToolStatus::Running},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(Json{{"status", c.status}}), c.want) << c.status;
  }
  // The blank status is passed over and state decides instead.
  EXPECT_EQ(status_of(parse(R"({"status":" ","state":"success"})")), ToolStatus::Completed);
  EXPECT_EQ(status_of(parse(R"({"toolCall":{"status":"denied"}})")), ToolStatus::Failed);
}

}  // namespace
}  // namespace qb::tui::view
