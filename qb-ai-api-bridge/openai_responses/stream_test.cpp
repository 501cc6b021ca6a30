/*
 * Feeds neutral stream events to encode_events and compares the Responses events that come out, as
 * exact bytes or as one-line outlines. The StreamState passed along carries everything the encoder
 * must remember, such as open items, output indexes and collected text, so each independent stream
 * needs a fresh one. Golden tests fix the full JSON of two streams, a table covers event order in
 * many short ones, and another test cuts a stream into batches to show that the state bridges the
 * calls. The last tests call the tool-call functions directly, without going through
 * encode_events.
 */
#include "qb-ai-api-bridge/openai_responses/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses::stream {
namespace {

using json::Json;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;

// Besides collecting the data, this checks that no event carries a separate event name; the type
// is found inside the JSON.
std::vector<std::string> bytes_of(const std::vector<BridgeSseEvent>& out) {
  std::vector<std::string> bytes;
  for (const auto& e : out) {
    // A non-fatal check, so the list is still complete and the caller's comparison can show the
    // difference.
    EXPECT_FALSE(e.event.has_value());
    bytes.push_back(compact(e.data));
  }
  return bytes;
}

// One line per event: its type, then its output index, content index and item type or id when
// it has them.
std::vector<std::string> outline(const std::vector<BridgeSseEvent>& out) {
  // The pieces are appended in a fixed order: type, output index, content index, item type, delta,
  // response status. The delta is printed as JSON and keeps its quotes, so a text delta "b" in the
  // item at index 1 reads: response.output_text.delta 1 c0 "b". Anything the event lacks adds
  // nothing to the line.
  std::vector<std::string> lines;
  for (const auto& e : out) {
    const Json& d = e.data;
    std::string line = d.value("type", std::string("?"));
    if (d.contains("output_index")) line += " " + compact(d["output_index"]);
    if (d.contains("content_index")) line += " c" + compact(d["content_index"]);
    if (d.contains("item")) line += " " + d["item"].value("type", std::string("?"));
    if (d.contains("delta")) line += " " + compact(d["delta"]);
    if (d.contains("response")) line += " " + d["response"].value("status", std::string("?"));
    lines.push_back(line);
  }
  return lines;
}

// The defaults describe a call that is known by its id alone, with an empty name and null
// arguments.
ToolCallBlock call(std::string id, std::string name = {}, Json arguments = nullptr) {
  return ToolCallBlock{std::move(id), std::move(name), std::move(arguments), {}};
}

// Six events give ten. The response start yields two, the first text delta opens the item and its
// part before its own delta, the second adds just a delta, and the end yields three closing events
// and the completed response. "Hel" and "lo" are sent separately and then joined as "Hello" in the
// closing events. The message start adds no event, and its "x" appears nowhere in the output.
TEST(ResponsesStreamEncodeTest, TextAnswerGoldenBytes) {
  StreamState state;
  Events events = {ResponseStart{"r1", "m", {}},
                   MessageStart{Role::Assistant, "x", {}},
                   TextDelta{0, "Hel"},
                   TextDelta{0, "lo"},
                   Finish{FinishReason::Stop, std::nullopt, {}},
                   Done{Usage{3, 2, 5}, {}}};
  std::vector<std::string> bytes = bytes_of(encode_events(events, state));
  // Both opening events carry this same response object, with an empty "output" and no usage yet.
  std::string created =
      R"({"id":"r1","object":"response","created_at":0,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"m","output":[],"parallel_tool_calls":true,"previous_response_id":null,"reasoning":null,"store":false,"temperature":null,"text":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":null,"user":null,"metadata":{}})";
  std::vector<std::string> expected = {
      R"({"type":"response.created","response":)" + created + "}",
      R"({"type":"response.in_progress","response":)" + created + "}",
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_r1","type":"message","status":"in_progress","role":"assistant","content":[]}})",
      R"({"type":"response.content_part.added","output_index":0,"content_index":0,"item_id":"msg_r1","part":{"type":"output_text","text":"","annotations":[]}})",
      R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"item_id":"msg_r1","delta":"Hel"})",
      R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"item_id":"msg_r1","delta":"lo"})",
      R"({"type":"response.output_text.done","output_index":0,"content_index":0,"item_id":"msg_r1","text":"Hello"})",
      R"({"type":"response.content_part.done","output_index":0,"content_index":0,"item_id":"msg_r1","part":{"type":"output_text","text":"Hello","annotations":[]}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_r1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}})",
      R"({"type":"response.completed","response":{"id":"r1","object":"response","created_at":0,"status":"completed","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"m","output":[{"id":"msg_r1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],"parallel_tool_calls":true,"previous_response_id":null,"reasoning":null,"store":false,"temperature":null,"text":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5},"user":null,"metadata":{}}})",
  };
  EXPECT_EQ(bytes, expected);
}

// A response start without an id leaves the default id in place, so the reasoning item becomes
// "rs_resp_qb_bridge". The block stop closes the call at once, while the reasoning item, opened
// first, stays open until the end. The two argument pieces are forwarded as they came and are
// joined only in the closing events.
TEST(ResponsesStreamEncodeTest, ReasoningAndFunctionCallGoldenBytes) {
  StreamState state;
  Events events = {ResponseStart{std::nullopt, std::nullopt, {}},
                   ReasoningDelta{0, "hm"},
                   ContentBlockStart{1, call("call_1", "get")},
                   ToolCallDelta{std::nullopt, "call_1", R"({"a")"},
                   ToolCallDelta{std::nullopt, "call_1", ":1}"},
                   ContentBlockStop{1, std::nullopt},
                   Finish{FinishReason::ToolCall, std::nullopt, {}},
                   Done{std::nullopt, {}}};
  std::vector<std::string> bytes = bytes_of(encode_events(events, state));
  // Must hold before the slice below, which steps two past the start and one back from the end.
  ASSERT_EQ(bytes.size(), 12U);
  // Drops the two opening events and the final completed one, so 12 leaves the 9 that are listed.
  std::vector<std::string> middle(bytes.begin() + 2, bytes.end() - 1);
  std::vector<std::string> expected = {
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_resp_qb_bridge","type":"reasoning","status":"in_progress","summary":[]}})",
      R"({"type":"response.content_part.added","output_index":0,"content_index":0,"item_id":"rs_resp_qb_bridge","part":{"type":"reasoning_text","text":""}})",
      R"({"type":"response.reasoning_text.delta","output_index":0,"content_index":0,"item_id":"rs_resp_qb_bridge","delta":"hm"})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"id":"fc_call_1","type":"function_call","status":"in_progress","call_id":"call_1","name":"get","arguments":""}})",
      R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"fc_call_1","delta":"{\"a\""})",
      R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"fc_call_1","delta":":1}"})",
      R"({"type":"response.function_call_arguments.done","output_index":1,"item_id":"fc_call_1","arguments":"{\"a\":1}"})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"id":"fc_call_1","type":"function_call","status":"completed","call_id":"call_1","name":"get","arguments":"{\"a\":1}"}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_resp_qb_bridge","type":"reasoning","status":"completed","summary":[],"content":[{"type":"reasoning_text","text":"hm"}]}})",
  };
  EXPECT_EQ(middle, expected);
  Json completed = j(bytes.back());
  EXPECT_EQ(completed["type"], "response.completed");
  // The call closes before the reasoning, yet the final list follows output indexes: expected[8]
  // holds the reasoning at 0 and expected[7] the call at 1. Each listed item must match the one in
  // its own closing event.
  EXPECT_EQ(compact(completed["response"]["output"]),
            "[" + compact(j(expected[8])["item"]) + "," + compact(j(expected[7])["item"]) + "]");
}

// Items are numbered in the order they open but may close in another: in the row with text
// followed by a call, the call at index 1 closes before the message at 0. Reasoning stays open
// while text arrives and closes before the message does. Content indexes from upstream are not
// passed on, so a call started at content index 2 still gets output index 0 when it is the first
// item.
TEST(ResponsesStreamEncodeTest, EventOrderOfUsualStreams) {
  // The finishes differ in their reason alone, and the reason picks the last event: length and
  // content filter end as incomplete, stop and tool call as completed. When several finishes
  // arrive, the latest one counts, so length followed by stop ends as completed.
  Finish stop{FinishReason::Stop, std::nullopt, {}};
  Finish tools{FinishReason::ToolCall, std::nullopt, {}};
  Finish length{FinishReason::Length, std::nullopt, {}};
  Finish filtered{FinishReason::ContentFilter, std::nullopt, {}};
  // Carries no usage, which the outlines would not show anyway.
  Done done{std::nullopt, {}};
  // Empty deltas are treated by kind. An empty reasoning delta opens nothing and uses up no index,
  // so the message after it gets 0. An empty text delta does open the message and is sent on as
  // "". An empty tool delta opens the call but sends no arguments event, and repeating it adds
  // nothing.
  struct Case {
    std::string_view name;
    // Some rows repeat an ending. A second done sends the completed response again but does not
    // close the message twice. A second stop at the same content index is silent. After an error,
    // a further error and a done both give nothing. Two response starts, by contrast, produce the
    // opening pair twice.
    Events events;
    // Rows without a response start expect no opening events: a lone done gives just the completed
    // response. Text held by a block stop is not sent either, so the row with TextBlock "x"
    // expects no lines.
    std::vector<std::string> lines;
  } cases[] = {
      {"reasoning then text",
       {ReasoningDelta{0, "a"}, ReasoningDelta{0, ""}, TextDelta{1, "b"}, stop, done},
       {"response.output_item.added 0 reasoning", "response.content_part.added 0 c0",
        "response.reasoning_text.delta 0 c0 \"a\"", "response.output_item.added 1 message",
        "response.content_part.added 1 c0", "response.output_text.delta 1 c0 \"b\"",
        "response.output_item.done 0 reasoning", "response.output_text.done 1 c0",
        "response.content_part.done 1 c0", "response.output_item.done 1 message",
        "response.completed completed"}},
      {"text then a function call",
       {TextDelta{0, "t"}, ToolCallDelta{"f", "c1", "{}"}, tools, done},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"t\"", "response.output_item.added 1 function_call",
        "response.function_call_arguments.delta 1 \"{}\"",
        "response.function_call_arguments.done 1", "response.output_item.done 1 function_call",
        "response.output_text.done 0 c0", "response.content_part.done 0 c0",
        "response.output_item.done 0 message", "response.completed completed"}},
      // Content indexes of the upstream never leak: the message has one part, at 0.
      {"text at content indexes 1 and 3",
       {TextDelta{1, "x"}, TextDelta{3, "y"}, done},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"x\"", "response.output_text.delta 0 c0 \"y\"",
        "response.output_text.done 0 c0", "response.content_part.done 0 c0",
        "response.output_item.done 0 message", "response.completed completed"}},
      {"empty deltas",
       {ReasoningDelta{0, ""}, TextDelta{0, ""}, ToolCallDelta{std::nullopt, "c", ""},
        ToolCallDelta{std::nullopt, "c", ""}},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"\"", "response.output_item.added 1 function_call"}},
      {"only a message start", {MessageStart{Role::Assistant, "m", {}}}, {}},
      {"done without items", {done}, {"response.completed completed"}},
      {"a second done",
       {TextDelta{0, "x"}, done, done},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"x\"", "response.output_text.done 0 c0",
        "response.content_part.done 0 c0", "response.output_item.done 0 message",
        "response.completed completed", "response.completed completed"}},
      {"stop closes no call; done does",
       {ToolCallDelta{"f", "c", ""}, stop, done},
       {"response.output_item.added 0 function_call", "response.function_call_arguments.done 0",
        "response.output_item.done 0 function_call", "response.completed completed"}},
      {"reasoning block start opens the item once",
       {ContentBlockStart{0, ReasoningBlock{}}, ReasoningDelta{0, "r"}},
       {"response.output_item.added 0 reasoning", "response.content_part.added 0 c0",
        "response.reasoning_text.delta 0 c0 \"r\""}},
      {"block stops that close nothing",
       {ContentBlockStart{0, TextBlock{}}, ContentBlockStop{0, TextBlock{"x"}},
        ContentBlockStop{5, std::nullopt}},
       {}},
      {"a block stop closes the call started at its index",
       {ContentBlockStart{2, call("c")}, ContentBlockStop{2, std::nullopt},
        ContentBlockStop{2, std::nullopt}},
       {"response.output_item.added 0 function_call", "response.function_call_arguments.done 0",
        "response.output_item.done 0 function_call"}},
      {"two response starts",
       {ResponseStart{}, ResponseStart{}},
       {"response.created in_progress", "response.in_progress in_progress",
        "response.created in_progress", "response.in_progress in_progress"}},
      {"a length end is incomplete",
       {TextDelta{0, "x"}, length, done},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"x\"", "response.output_text.done 0 c0",
        "response.content_part.done 0 c0", "response.output_item.done 0 message",
        "response.incomplete incomplete"}},
      {"a filtered end is incomplete", {filtered, done}, {"response.incomplete incomplete"}},
      {"the last finish decides", {length, stop, done}, {"response.completed completed"}},
      {"an error ends the stream once",
       {TextDelta{0, "x"}, Error{"boom", std::nullopt}, Error{"again", std::nullopt}, done},
       {"response.output_item.added 0 message", "response.content_part.added 0 c0",
        "response.output_text.delta 0 c0 \"x\"", "response.failed failed"}},
      {"raw passes through", {Raw{j(R"({"type":"x.custom","v":1})"), {}}}, {"x.custom"}},
  };
  for (const auto& c : cases) {
    // Done, failed and index entries would carry over into the next row if this were shared.
    StreamState state;
    EXPECT_EQ(outline(encode_events(c.events, state)), c.lines) << c.name;
  }
}

// The end reasons are mapped to the wording of the wire format: a length finish becomes
// "max_output_tokens" and a content filter becomes "content_filter".
TEST(ResponsesStreamEncodeTest, IncompleteAndFailedEndsCarryTheirDetails) {
  StreamState state;
  auto out =
      encode_events({ResponseStart{"r", std::nullopt, {}}, TextDelta{0, "cut"},
                     Finish{FinishReason::Length, std::nullopt, {}}, Done{Usage{1, 2, 3}, {}}},
                    state);
  // Refers into `out`, so the checks that use it have to come before `out` is assigned again
  // below.
  const Json& response = out.back().data["response"];
  EXPECT_EQ(compact(response["incomplete_details"]), R"({"reason":"max_output_tokens"})");
  EXPECT_EQ(response["output"][0]["content"][0]["text"], "cut");
  // The usage given with the done event reaches the response even when it is incomplete.
  EXPECT_EQ(response["usage"]["total_tokens"], 3);

  // A new stream needs a new state; the first one still holds the length reason and its text.
  StreamState filtered;
  out = encode_events({Finish{FinishReason::ContentFilter, std::nullopt, {}}, Done{}}, filtered);
  EXPECT_EQ(compact(out.back().data["response"]["incomplete_details"]),
            R"({"reason":"content_filter"})");

  // Runs once without raw upstream data and once with it; a missing value must show up as null,
  // not as a missing key.
  for (auto raw : {std::optional<Json>{}, std::optional<Json>{j(R"({"code":429})")}}) {
    StreamState failing;
    out = encode_events({ResponseStart{"r", "m", {}}, Error{"upstream said no", raw}}, failing);
    // Two opening events and the failure.
    ASSERT_EQ(out.size(), 3U);
    const Json& d = out.back().data;
    // The error appears in two shapes: at the top level with the message and the raw data, and
    // inside the response with a code and the same message but no raw data.
    EXPECT_EQ(compact(d["error"]), R"({"message":"upstream said no","raw":)" +
                                       (raw ? compact(*raw) : std::string("null")) + "}");
    EXPECT_EQ(d["response"]["status"], "failed");
    EXPECT_EQ(compact(d["response"]["error"]),
              R"({"code":"server_error","message":"upstream said no"})");
    // Nothing completes a failed response afterwards.
    EXPECT_TRUE(encode_events({Done{}}, failing).empty());
  }
}

// Guards the rule that anything needed later is kept in the state. If the encoder held an open
// item, an index or partial arguments in a local variable, the smaller batches would differ from
// the single run. The stream mixes reasoning, text and two interleaved calls so that several items
// are open across the cuts.
TEST(ResponsesStreamEncodeTest, BatchesSplitAnywhereGiveTheSameEvents) {
  Events events = {ResponseStart{"r", "m", {}},
                   ReasoningDelta{0, "think"},
                   MessageStart{Role::Assistant, "x", {}},
                   TextDelta{1, "a"},
                   ContentBlockStart{2, call("c1", "f")},
                   ToolCallDelta{std::nullopt, "c1", "{\"q\":"},
                   ToolCallDelta{"g", "c2", "[1]"},
                   ToolCallDelta{std::nullopt, "c1", "2}"},
                   ContentBlockStop{2, std::nullopt},
                   TextDelta{1, "b"},
                   Finish{FinishReason::ToolCall, Usage{1, 1, 2}, {}},
                   Done{Usage{1, 1, 2}, {}}};
  StreamState whole_state;
  std::vector<std::string> whole = bytes_of(encode_events(events, whole_state));
  // Size 1 sends each event alone; size 5 cuts the 12 events into 5, 5 and 2.
  for (std::size_t split = 1; split <= 5; ++split) {
    StreamState state;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < events.size(); i += split) {
      // The upper bound is capped at the end of the list because the last batch may be short: with
      // size 5 the third batch starts at 10 and must stop at 12, not 15.
      Events batch(
          events.begin() + static_cast<std::ptrdiff_t>(i),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(i + split, events.size())));
      // The state is declared outside this loop and shared by the batches of one split; the output
      // is joined in order to compare with the single run.
      for (auto& b : bytes_of(encode_events(batch, state))) pieces.push_back(std::move(b));
    }
    EXPECT_EQ(pieces, whole) << "batches of " << split;
  }
  // Output indexes follow start order: reasoning 0, message 1, c1 2, c2 3.
  Json completed = j(whole.back());
  std::vector<std::string> ids;
  for (const Json& item : completed["response"]["output"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"rs_r", "msg_r", "fc_c1", "fc_c2"}));
  // The pieces of c1 arrive on either side of the delta for c2, so arguments must be collected per
  // call id.
  EXPECT_EQ(completed["response"]["output"][2]["arguments"], "{\"q\":2}");
  // c2 has no block start; its first delta both opens it and supplies the name.
  EXPECT_EQ(completed["response"]["output"][3]["name"], "g");
}

// A repeated start sends no event, but it still stores what it brings: the later name and the
// content index 4. The opening item therefore shows the fallback "function", while the closing
// item shows "renamed".
TEST(ResponsesStreamToolCallTest, OpensOnceAndClosesOnce) {
  StreamState state;
  std::vector<BridgeSseEvent> out;
  start_tool_call(state, out, "call_7", "", std::nullopt);
  start_tool_call(state, out, "call_7", "renamed", 4);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].data["item"]["name"], "function");
  EXPECT_EQ(out[0].data["item"]["id"], "fc_call_7");
  // Without this entry, a later block stop at content index 4 could not be traced back to the
  // call.
  EXPECT_EQ(*state.get("responseToolIdForContentIndex:4"), Json("call_7"));
  finish_tool_call(state, out, "call_7");
  // The call is already closed, so neither this nor the finish after it may add events; one
  // opening and two closing events make 3.
  finish_all_tool_calls(state, out);
  finish_tool_call(state, out, "call_7");
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(
      compact(out[1].data),
      R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_call_7","arguments":""})");
  EXPECT_EQ(
      compact(out[2].data),
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_call_7","type":"function_call","status":"completed","call_id":"call_7","name":"renamed","arguments":""}})");
}

// A finish that left a done mark behind would silence the real one later. The state must therefore
// stay empty, and the same id must afterwards open and close as usual.
TEST(ResponsesStreamToolCallTest, FinishingAnUnstartedCallLeavesNoTrace) {
  StreamState state;
  std::vector<BridgeSseEvent> out;
  finish_tool_call(state, out, "fc_7");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(state.entries().empty());
  start_tool_call(state, out, "fc_7", "f", std::nullopt);
  finish_tool_call(state, out, "fc_7");
  EXPECT_EQ(outline(out), (std::vector<std::string>{"response.output_item.added 0 function_call",
                                                    "response.function_call_arguments.done 0",
                                                    "response.output_item.done 0 function_call"}));
  // The call id already starts with "fc_", so the item id is the same text.
  EXPECT_EQ(out[0].data["item"]["id"], "fc_7");
}

// The names are chosen so that sorting by id would put alpha first; closing has to follow the
// order in which the calls were first seen.
TEST(ResponsesStreamToolCallTest, CallsCloseInFirstSeenOrderWithTheirIndexes) {
  StreamState state;
  auto out = encode_events(
      {TextDelta{0, "x"}, ToolCallDelta{"f", "zeta", ""}, ToolCallDelta{"f", "alpha", ""}}, state);
  // A mistyped entry in the list is dropped when the next call is listed.
  Json* ids = state.get("responseToolIds");
  // The pointer reaches into the state itself, so this plants the 9 in the stored list, ahead of
  // the two real ids.
  ids->insert(ids->begin(), 9);
  // Kept apart from `out`, so it holds nothing but the events sent from here on.
  std::vector<BridgeSseEvent> closing;
  start_tool_call(state, closing, "mid", "", std::nullopt);
  finish_all_tool_calls(state, closing);
  // Closed calls remain listed, which lets the final response find them; the 9 is gone because
  // starting "mid" rebuilt the list.
  EXPECT_EQ(compact(*state.get("responseToolIds")), R"(["zeta","alpha","mid"])");
  // The text message took index 0, so zeta, alpha and mid have 1, 2 and 3. The message is open as
  // well, but finish_all_tool_calls leaves it alone.
  EXPECT_EQ(
      outline(closing),
      (std::vector<std::string>{
          "response.output_item.added 3 function_call", "response.function_call_arguments.done 1",
          "response.output_item.done 1 function_call", "response.function_call_arguments.done 2",
          "response.output_item.done 2 function_call", "response.function_call_arguments.done 3",
          "response.output_item.done 3 function_call"}));
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses::stream
