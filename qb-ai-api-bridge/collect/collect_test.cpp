/*
 * Runs short lists of neutral events through collect_response and checks the one record that comes
 * back. The first test is a table on the order and content of the output items, which describe and
 * outline turn into lines of text so that a case can state its expectation as strings. The
 * remaining tests look at the role and extensions of a message, at the response fields when
 * several events set them, and at what an error leaves behind. The helpers start, finish and call
 * build the events that the tables repeat most.
 */
#include "qb-ai-api-bridge/collect/collect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::collect {
namespace {

using json::Json;
using neutral::BridgeMessage;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Extensions;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageItem;
using neutral::MessageStart;
using neutral::Raw;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ReasoningItem;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::ToolCallItem;
using neutral::Usage;

using wire::testing::compact;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;

// One line per output item, with every member the fold fills.
std::string describe(const BridgeMessage& item) {
  // The generic lambda is compiled once for each alternative of the item variant, and its if
  // constexpr chain picks the branch by type. The explicit std::string return type is needed
  // because the branches return different types, among them a string literal.
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        // i is a const reference, so decltype(i) alone would match none of the item types; decay_t
        // strips the const and the reference first.
        if constexpr (std::is_same_v<I, MessageItem>) {
          // A missing id prints as "(no id)", which keeps it apart from an id that is present but
          // empty.
          std::string line =
              "message " + std::string(role_text(i.role)) + " " + i.id.value_or("(no id)");
          for (const auto& block : i.content) line += " " + compact(serialize(block));
          for (const auto& [k, v] : i.extensions) line += " " + k + "=" + compact(v);
          return line;
        } else if constexpr (std::is_same_v<I, ToolCallItem>) {
          // The compact JSON shows whether the arguments were parsed: {"a":1} stands without
          // quotes, while text kept as a JSON string appears as "not json" with them. An empty id
          // or name leaves two spaces in a row, as in "call c  2".
          std::string line = "call " + i.id + " " + i.name + " " + compact(i.arguments);
          for (const auto& [k, v] : i.extensions) line += " " + k + "=" + compact(v);
          return line;
        } else if constexpr (std::is_same_v<I, ReasoningItem>) {
          // For the id and the encrypted value only their presence is printed, so a wrong value in
          // either would not show up in a comparison of outlines.
          return "reasoning " + i.text.value_or("(none)") + (i.id ? " id" : "") +
                 (i.encrypted ? " encrypted" : "");
        } else if constexpr (std::is_same_v<I, RawItem>) {
          return "raw " + compact(i.value);
        } else {
          return "tool result";
        }
      },
      item);
}

// Keeps the order of the output, so comparing two outlines checks the number and order of the
// items as well as their content.
std::vector<std::string> outline(const BridgeResponse& response) {
  std::vector<std::string> lines;
  for (const auto& item : response.output) lines.push_back(describe(item));
  return lines;
}

// The role is fixed to Assistant and there are no extensions; a test that needs others builds
// MessageStart itself.
MessageStart start(std::string id) {
  return MessageStart{Role::Assistant, std::move(id), {}};
}
// Carries no usage, so it leaves usage unset in the record.
Finish finish(FinishReason reason) {
  return Finish{reason, std::nullopt, {}};
}
// Serves block starts and block stops alike. Null arguments stand for a block that brings none, as
// in a start whose arguments are still to be streamed.
ToolCallBlock call(std::string id, std::string name, Json arguments, Extensions ext = {}) {
  return ToolCallBlock{std::move(id), std::move(name), std::move(arguments), std::move(ext)};
}

// Items land when something closes them. In the chat style case the fragments {"a" and :1} both
// carry id c1 and join to {"a":1}, while c2 holds text that does not parse and stays a string.
// Fragments beat the arguments of a block stop even when they are empty: "" followed by a stop
// with [9] gives "". Without ids, a new block start or a stop separates one call from the next, so
// two starts named h give two calls.
TEST(CollectResponseTest, OutputItemsFollowTheirClosingPoints) {
  struct Case {
    std::string_view name;
    // A list may end without Finish or Done. What is still open then lands at the end of the
    // events, as in the case of the late name, where "[", "1" and "]" become [1].
    Events events;
    // One line per expected item in the format of describe; an empty list means that the events
    // were skipped or that there were none.
    std::vector<std::string> items;
  } cases[] = {
      {"plain text",
       {ResponseStart{"r", "m", {}}, start("m1"), TextDelta{0, "Hel"}, TextDelta{0, "lo"},
        finish(FinishReason::Stop), Done{}},
       {R"(message assistant m1 {"type":"text","text":"Hello"})"}},
      {"chat style text then two calls",
       {start("m1"), TextDelta{0, "t"}, ToolCallDelta{"f", "c1", "{\"a\""},
        ToolCallDelta{"g", "c2", "not json"}, ToolCallDelta{std::nullopt, "c1", ":1}"},
        finish(FinishReason::ToolCall)},
       {R"(message assistant m1 {"type":"text","text":"t"})", R"(call c1 f {"a":1})",
        R"(call c2 g "not json")"}},
      {"calls known only from their block start and stop",
       {start("m1"), ContentBlockStart{0, call("a", "f", nullptr, {{"k", 1}})},
        ContentBlockStop{0, call("a", "", j(R"({"x":[1]})"), {{"k", 2}, {"s", "v"}})},
        ContentBlockStart{1, call("b", "g", nullptr)},
        ContentBlockStop{1, call("b", "g", Json(R"({"y":2})"))},
        ContentBlockStop{2, call("c", "h", nullptr)}},
       {"message assistant m1", R"(call a f {"x":[1]} k=2 s="v")", R"(call b g {"y":2})",
        R"(call c h "")"}},
      {"streamed arguments win over the block's",
       {ToolCallDelta{"f", "c", ""}, ContentBlockStop{0, call("c", "f", j("[9]"))}},
       {R"(call c f "")"}},
      {"text after a call goes into a message behind it",
       {start("m1"), TextDelta{0, "a"}, ToolCallDelta{"f", "c", "{}"}, TextDelta{0, "b"},
        finish(FinishReason::ToolCall)},
       {R"(message assistant m1 {"type":"text","text":"a"})", "call c f {}",
        R"(message assistant (no id) {"type":"text","text":"b"})"}},
      {"text before any message start",
       {ResponseStart{}, TextDelta{0, "x"}, TextDelta{0, "y"}, start("m2"), TextDelta{0, "z"}},
       {R"(message assistant (no id) {"type":"text","text":"xy"})",
        R"(message assistant m2 {"type":"text","text":"z"})"}},
      {"an empty message before a call",
       {start("m1"), ToolCallDelta{std::nullopt, "c", ""}, Done{}},
       {"message assistant m1", R"(call c  "")"}},
      {"done flushes the calls ahead of the open message",
       {start("m1"), ContentBlockStart{0, call("c", "f", nullptr)}, TextDelta{1, "t"}, Done{}},
       {R"(call c f "")", R"(message assistant m1 {"type":"text","text":"t"})"}},
      {"a call seen again after it landed is a new item",
       {ToolCallDelta{"f", "c", "1"}, finish(FinishReason::ToolCall), ToolCallDelta{"", "c", "2"}},
       {"call c f 1", "call c  2"}},
      {"calls without ids stay apart, each whole",
       {start("m1"), ContentBlockStart{0, call("", "f", nullptr)},
        ToolCallDelta{"f", "", R"({"a")"}, ToolCallDelta{std::nullopt, "", ":1}"},
        ContentBlockStop{0, call("", "f", j(R"({"a":1})"))},
        ContentBlockStart{1, call("", "g", nullptr)}, ToolCallDelta{"g", "", "[]"},
        ContentBlockStop{1, call("", "g", j("[]"))}, ContentBlockStart{2, call("", "h", nullptr)},
        ContentBlockStart{3, call("", "h", nullptr)}, finish(FinishReason::ToolCall)},
       {"message assistant m1", R"(call  f {"a":1})", "call  g []", R"(call  h "")",
        R"(call  h "")"}},
      {"a stopped call without id takes no later fragments",
       {ToolCallDelta{"f", "", "1"}, ContentBlockStop{0, call("", "f", nullptr)},
        ToolCallDelta{"g", "", "2"}, ToolCallDelta{std::nullopt, "", "3"},
        ContentBlockStop{1, call("", "", nullptr)}, ContentBlockStop{2, call("", "k", j("4"))}},
       {"call  f 1", "call  g 23", "call  k 4"}},
      {"later names replace, empty ones do not",
       {ToolCallDelta{std::nullopt, "c", "["}, ToolCallDelta{"late", "c", "1"},
        ToolCallDelta{"", "c", "]"}},
       {"call c late [1]"}},
      {"blocks by content index, stops replace, mismatched deltas skipped",
       {start("m1"), TextDelta{2, "two"}, ReasoningDelta{0, "r"}, ReasoningDelta{0, "s"},
        TextDelta{0, "ignored"}, ReasoningDelta{2, "ignored"},
        ContentBlockStop{1, ReasoningBlock{std::nullopt, "sig", {}}}, ReasoningDelta{1, "ignored"},
        ContentBlockStop{2, TextBlock{"final"}}, ContentBlockStop{3, std::nullopt}},
       {R"(message assistant m1 {"type":"reasoning","text":"rs"} {"type":"reasoning","encrypted":"sig"} {"type":"text","text":"final"})"}},
      {"block stops without a message are skipped",
       {ContentBlockStop{0, TextBlock{"x"}}, ContentBlockStart{0, TextBlock{"y"}}},
       {}},
      {"raw events close what is open",
       {start("m1"), TextDelta{0, "a"}, ToolCallDelta{"f", "c", "{}"},
        Raw{j(R"({"type":"x"})"), {{"dropped", 1}}}, TextDelta{0, "b"}},
       {R"(message assistant m1 {"type":"text","text":"a"})", "call c f {}", R"(raw {"type":"x"})",
        R"(message assistant (no id) {"type":"text","text":"b"})"}},
      {"loose reasoning is inserted at its index at the end",
       {ReasoningDelta{0, "first"}, ReasoningDelta{5, "last"}, ReasoningDelta{1, "mid"},
        ReasoningDelta{0, "+"}, start("m1"), TextDelta{0, "t"}, ToolCallDelta{"f", "c", "{}"}},
       {"reasoning first+", "reasoning mid", R"(message assistant m1 {"type":"text","text":"t"})",
        "call c f {}", "reasoning last"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // The case name goes into the failure message, since all cases share this one assertion.
    EXPECT_EQ(outline(collect_response(c.events)), c.items) << c.name;
  }
}

// The extensions go in as b, a and are expected as a, b, because they are walked in key order. No
// Finish or Done follows, so the test also relies on the open message being flushed at the end.
TEST(CollectResponseTest, MessageKeepsItsRoleAndExtensions) {
  BridgeResponse r =
      collect_response({MessageStart{Role::User, "u1", {{"b", 2}, {"a", 1}}}, TextDelta{0, "hi"}});
  EXPECT_EQ(outline(r),
            (std::vector<std::string>{R"(message user u1 {"type":"text","text":"hi"} a=1 b=2)"}));
}

// Fields differ in how a later event acts on them. The second ResponseStart has no id and so
// clears "r1", whereas the second Finish has no usage and leaves 1, 2, 3 in place. Extensions
// merge by key: a is 1 first and 9 after Done, and b is added by the second start.
TEST(CollectResponseTest, ResponseFieldsFollowTheLastEventThatSetsThem) {
  BridgeResponse r = collect_response(
      {ResponseStart{"r1", "m1", {{"a", 1}}}, Finish{FinishReason::Length, Usage{1, 2, 3}, {}},
       ResponseStart{std::nullopt, "m2", {{"b", 2}}}, Finish{FinishReason::Stop, std::nullopt, {}},
       Done{std::nullopt, {{"a", 9}}}});
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.model, "m2");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);
  EXPECT_EQ(r.usage, (Usage{1, 2, 3}));
  EXPECT_EQ(r.extensions, (Extensions{{"a", 9}, {"b", 2}}));
  EXPECT_EQ(r.raw, std::nullopt);

  // Done comes before the start here, which checks that the order of arrival cannot turn
  // "completed" back into "in_progress".
  BridgeResponse later = collect_response({Done{Usage{5, 5, 10}, {}}, ResponseStart{}});
  EXPECT_EQ(later.status, "completed");  // a start does not reopen a finished answer
  EXPECT_EQ(later.usage, (Usage{5, 5, 10}));
  EXPECT_EQ(later.finish_reason, std::nullopt);

  BridgeResponse started = collect_response({ResponseStart{"r", std::nullopt, {}}});
  EXPECT_EQ(started.status, "in_progress");
  // Compares whole records through the defaulted operator==, so no events must leave every field
  // at its default, status included.
  EXPECT_EQ(collect_response({}), BridgeResponse{});
}

// The status stays "failed" although a Done follows the error, yet the extensions of that Done are
// still merged and the text received before the error is kept.
TEST(CollectResponseTest, AnErrorFailsTheAnswerForGood) {
  struct Case {
    Error error;
    // The expected "error" extension in compact form: the JSON that came with the error if there
    // is any, else its message as a JSON string. A JSON null counts as present, so the third case
    // expects null and not an empty string.
    std::string error_entry;
  } cases[] = {
      {Error{"overloaded", std::nullopt}, R"("overloaded")"},
      {Error{"overloaded", j(R"({"type":"error","code":529})")}, R"({"type":"error","code":529})"},
      {Error{"", Json(nullptr)}, "null"},
  };
  for (const auto& c : cases) {
    BridgeResponse r =
        collect_response({ResponseStart{"r", std::nullopt, {}}, start("m"), TextDelta{0, "partial"},
                          c.error, Done{std::nullopt, {{"x", true}}}});
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(compact(r.extensions.at("error")), c.error_entry);
    EXPECT_TRUE(r.extensions.contains("x"));
    EXPECT_EQ(
        outline(r),
        (std::vector<std::string>{R"(message assistant m {"type":"text","text":"partial"})"}));
  }
}

}  // namespace
}  // namespace qb::api_bridge::collect
