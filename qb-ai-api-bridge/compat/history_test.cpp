/*
 * Checks the conversation repairs on small JSON inputs, with the expected result written out
 * beside them. Two stores carry data between steps: ToolOutputs and ReasoningReplay are filled
 * from a client request and then read while a chat body is rewritten in place. Collecting
 * therefore has to come before filling, as in the tests that use both. Rewritten bodies are
 * compared as compact text, so untouched members count as much as the repaired ones.
 */
#include "qb-ai-api-bridge/compat/history.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::compat {
namespace {

using json::Json;
using neutral::ApiType;
using wire::testing::compact;
using wire::testing::j;

// Wraps the array text in a body, repairs it in place and returns the resulting "messages" alone.
// With the default empty outputs a missing result can only get kMissingToolOutput.
std::string repaired(std::string_view messages, const ToolOutputs& outputs = {}) {
  Json body = j(std::string(R"({"messages":)") + std::string(messages) + "}");
  fill_missing_tool_results(outputs, body);
  return compact(body["messages"]);
}

// Two calls in the order a, b, so that a case answering only b can tell answer order from call
// order. The content is null, yet the turn stays because it has calls.
constexpr std::string_view kCallsAB =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"a"},{"id":"b"}]})";

TEST(ToolResultRepairTest, EachCallAnsweredRightAfterItsTurn) {
  const std::string calls(kCallsAB);
  // Spelled out rather than built from kMissingToolOutput, so a changed wording of that constant
  // fails here.
  const std::string missing_a =
      R"({"role":"tool","tool_call_id":"a","content":"Tool output unavailable from the local bridge."})";
  // In the third case the run of results ends at the user message: the later result for b is
  // dropped although its text "late" is at hand, and b gets the standard text instead. The last
  // cases also show which content-less assistant turns survive: one with a "tool_calls" member
  // stays, even when the array is empty, while a bare blank one goes.
  struct Case {
    std::string messages;
    std::string expected;
  } cases[] = {
      // Answered results first, then the missing ones in call order.
      {"[" + calls +
           R"(,{"role":"tool","tool_call_id":"b","content":"B"},{"role":"user","content":"u"}])",
       "[" + calls + R"(,{"role":"tool","tool_call_id":"b","content":"B"},)" + missing_a +
           R"(,{"role":"user","content":"u"}])"},
      // A repeated result and a result for a call the turn did not make are dropped.
      {"[" + calls +
           R"(,{"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"a","content":"2"},)"
           R"({"role":"tool","tool_call_id":"z","content":"Z"},{"role":"tool","tool_call_id":"b","content":"B"}])",
       "[" + calls +
           R"(,{"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":"B"}])"},
      // A result at the start, or cut off from its turn by a user message, is dropped.
      {R"([{"role":"tool","tool_call_id":"a","content":"early"},)" + calls +
           R"(,{"role":"user","content":"u"},{"role":"tool","tool_call_id":"b","content":"late"}])",
       "[" + calls + "," + missing_a +
           R"(,{"role":"tool","tool_call_id":"b","content":"Tool output unavailable from the local bridge."},)"
           R"({"role":"user","content":"u"}])"},
      // A blank assistant turn inside the run is dropped; one with reasoning stops the run.
      {"[" + calls +
           R"(,{"role":"assistant","content":[{"type":"text","text":" "}]},{"role":"tool","tool_call_id":"a","content":"A"},)"
           R"({"role":"assistant","content":"","reasoning_content":"why"},{"role":"tool","tool_call_id":"b","content":"B"}])",
       "[" + calls +
           R"(,{"role":"tool","tool_call_id":"a","content":"A"},{"role":"tool","tool_call_id":"b","content":"Tool output unavailable from the local bridge."},)"
           R"({"role":"assistant","content":"","reasoning_content":"why"}])"},
      // Content forms: null, an array, absent; "name" dropped; Responses output items count.
      {"[" + calls +
           R"(,{"role":"tool","tool_call_id":"a","content":null,"name":"f"},{"type":"function_call_output","call_id":"b","output":[1,{"x":2}]}])",
       "[" + calls +
           R"(,{"role":"tool","tool_call_id":"a","content":""},{"role":"tool","tool_call_id":"b","content":"[1,{\"x\":2}]"}])"},
      // An empty "tool_calls" array is no tool-calling turn.
      {R"([{"role":"assistant","tool_calls":[]},{"role":"tool","tool_call_id":"a","content":"A"},{"role":"user","content":"x"}])",
       R"([{"role":"assistant","tool_calls":[]},{"role":"user","content":"x"}])"},
      // Calls without a string id give no id; a blank assistant turn elsewhere is dropped.
      {R"([{"role":"assistant","content":"  "},{"role":"assistant","tool_calls":[{"id":7}]},{"role":"user","content":[]}])",
       R"([{"role":"assistant","tool_calls":[{"id":7}]},{"role":"user","content":[]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(repaired(c.messages), c.expected) << c.messages;
}

TEST(ToolResultRepairTest, StoredOutputsFillMissingAndContentlessResults) {
  // The first item uses "call_id" and "output", the second falls back to "id" and "content", whose
  // object becomes compact text. The third has a number as its id and leaves no entry.
  Json client = j(R"({"input":[{"type":"function_call_output","call_id":"a","output":"from client"},
      {"type":"function_call_output","id":"b","content":{"k":1}},{"type":"function_call_output","call_id":3}]})");
  ToolOutputs outputs;
  collect_responses_tool_outputs(client, outputs);
  EXPECT_EQ(outputs, (ToolOutputs{{"a", "from client"}, {"b", R"({"k":1})"}}));

  // The result for a is present but has no content, so its text comes from the store; b has no
  // result at all and is added from the same store. The object text stored for b goes in as a
  // string, hence the escaped quotes.
  EXPECT_EQ(
      repaired("[" + std::string(kCallsAB) + R"(,{"role":"tool","tool_call_id":"a"}])", outputs),
      "[" + std::string(kCallsAB) +
          R"(,{"role":"tool","tool_call_id":"a","content":"from client"},{"role":"tool","tool_call_id":"b","content":"{\"k\":1}"}])");

  // Chat tool messages: the first present id key decides, even when it is no string.
  Json chat = j(
      R"({"messages":[{"role":"tool","call_id":"c","content":"C"},{"role":"tool","tool_call_id":5,"id":"d","content":"D"},
      {"role":"tool","id":"e"},{"type":"function_call_output","tool_call_id":"f","output":null}]})");
  // A fresh map is needed because the collectors add to what they are given; the entries from the
  // Responses body would otherwise remain.
  ToolOutputs from_chat;
  collect_chat_tool_outputs(chat, from_chat);
  // Absent and null outputs are stored as empty text for e and f, unlike reasoning, where empty
  // text leaves no entry.
  EXPECT_EQ(from_chat, (ToolOutputs{{"c", "C"}, {"e", ""}, {"f", ""}}));
}

// An element that is not an object, or an object without "text" such as an image, makes an array
// non-blank, so real content is not dropped with its turn. The ideographic space U+3000 counts as
// blank, so a check for ASCII spaces alone would fail here.
TEST(ToolResultRepairTest, BlankContent) {
  struct Case {
    std::string_view content;
    bool blank;
  } cases[] = {
      {"null", true},
      {R"(" \n\u3000")", true},
      {"[]", true},
      {R"([{"text":" "},{"type":"text","text":""}])", true},
      {R"("x")", false},
      {R"([{"text":" "},"s"])", false},
      {R"([{"type":"image_url"}])", false},
      {"{}", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    Json content = j(c.content);
    EXPECT_EQ(is_blank_content(&content), c.blank) << c.content;
  }
  EXPECT_TRUE(is_blank_content(nullptr));
}

// Text parts are joined without a separator and parts without text add nothing: "abcd", an image,
// "" and "efgh" give 4 + 0 + 4 = 8 bytes, the number before the colon. Replay relies on this to
// match a turn whose text is split differently in the two histories.
TEST(ReasoningReplayTest, ContentFingerprints) {
  struct Case {
    std::string_view content;
    std::optional<std::string_view> fingerprint;
  } cases[] = {
      {R"("H")", "1:94ee0a52aceb2daf"},
      {R"("hello")", "5:e037876b880b8ed9"},
      {R"([{"text":"abcd"},{"type":"image"},{"text":""},{"text":"efgh"}])", "8:5cd7657fa7f96c16"},
      {R"("Die Antwort ist 42, ganz sicher.")", "32:5719afe79d4e43f6"},
      {"7", std::nullopt},  // compact text "7"
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {R"([{"text":""}])", std::nullopt},
  };
  for (const auto& c : cases) {
    Json content = j(c.content);
    auto got = content_fingerprint(&content);
    // The nullopt in this row is not an expectation. The number 7 must give the same fingerprint
    // as the string "7", so the two are compared with each other.
    if (c.content == "7") {
      Json seven = "7";
      EXPECT_EQ(got, content_fingerprint(&seven));
      continue;
    }
    EXPECT_EQ(got, c.fingerprint ? std::optional<std::string>(*c.fingerprint) : std::nullopt)
        << c.content;
  }
  EXPECT_EQ(content_fingerprint(nullptr), std::nullopt);
}

// The call y follows an empty thinking block and gets no entry, so "T" does not carry over to it.
// In the second turn "he" and "llo" join to "hello", which gives the same key as in the
// fingerprint table. Reasoning in the user message is ignored.
TEST(ReasoningReplayTest, AnthropicThinkingBlocks) {
  ReasoningReplay replay;
  collect_anthropic_reasoning(replay, j(R"({"messages":[
      {"role":"assistant","content":[{"type":"thinking","thinking":"T"},{"type":"tool_use","id":"x"},
        {"type":"thinking","thinking":""},{"type":"tool_use","id":"y"}]},
      {"role":"assistant","content":[{"type":"redacted_thinking","text":"R"},{"type":"text","text":"he"},
        {"type":"image"},{"type":"text","text":"llo"}]},
      {"role":"user","content":[{"type":"thinking","thinking":"U"},{"type":"tool_use","id":"u"}]}]})"));
  EXPECT_EQ(replay.by_call_id, (std::map<std::string, std::string, std::less<>>{{"x", "T"}}));
  EXPECT_EQ(replay.by_content,
            (std::map<std::string, std::string, std::less<>>{{"5:e037876b880b8ed9", "R"}}));
}

TEST(ReasoningReplayTest, GeminiThoughtPartsReachTheMatchingAssistantTurn) {
  ReasoningReplay replay;
  collect_gemini_reasoning(replay, j(R"({"contents":[
      {"role":"model","parts":[{"thought":true,"text":"T"},{"text":"H"}]},
      {"role":"model","parts":[{"thought":true,"text":"C"},{"thought":true},{"functionCall":{"name":"f"}},
        {"functionCall":{"id":"g1","name":"g"}}]},
      {"role":"user","parts":[{"thought":true,"text":"U"},{"text":"H2"}]}]})"));
  // A call without an id is keyed by its name, as with f, while g1 shows that an id wins over the
  // name. Both calls after one thought share its text, and the thought part without text does not
  // erase it.
  EXPECT_EQ(replay.by_call_id,
            (std::map<std::string, std::string, std::less<>>{{"f", "C"}, {"g1", "C"}}));

  Json body =
      j(R"({"messages":[{"role":"assistant","content":"H"},{"role":"assistant","content":"H "},
      {"role":"assistant","content":"x","tool_calls":[{"id":"q"},{"id":"g1"}]},
      {"role":"assistant","tool_calls":[],"reasoning_content":null},
      {"role":"assistant","tool_calls":[{"id":"q"}]},{"role":"user","content":"H"}]})");
  // Lookup works as follows: "H" matches by fingerprint and gets "T", but "H " differs by one byte
  // and gets nothing, as the placeholder is for tool-calling turns only. In the third turn q is
  // unknown, so g1 supplies "C". A "reasoning_content" of null counts as present and is kept. The
  // last turn knows no call and takes "P".
  fill_chat_reasoning_content(replay, body, "P");
  EXPECT_EQ(
      compact(body["messages"]),
      R"([{"role":"assistant","content":"H","reasoning_content":"T"},{"role":"assistant","content":"H "},)"
      R"({"role":"assistant","content":"x","tool_calls":[{"id":"q"},{"id":"g1"}],"reasoning_content":"C"},)"
      R"({"role":"assistant","tool_calls":[],"reasoning_content":null},)"
      R"({"role":"assistant","tool_calls":[{"id":"q"}],"reasoning_content":"P"},{"role":"user","content":"H"}])");
}

TEST(ReasoningReplayTest, ResponsesReasoningItems) {
  ReasoningReplay replay;
  collect_responses_reasoning(replay, j(R"({"input":[
      {"type":"function_call","call_id":"c1"},
      {"type":"reasoning","content":[{"type":"reasoning_text","text":"R"},{"type":"summary_text","text":"S"}]},
      {"type":"function_call","call_id":"c2"},{"type":"function_call_output","call_id":"c2","output":"o"},
      {"type":"function_call","call_id":"c3"},
      {"type":"reasoning","encrypted_content":"quillbay.reasoning.hex.v1:4d","content":[]},
      {"type":"reasoning","content":"x"},
      {"role":"assistant","content":"after"},{"type":"function_call","id":"c4"},
      {"type":"message","role":"user","content":"q"},{"type":"function_call","call_id":"c5"},
      {"type":"reasoning","encrypted_content":"other","content":[{"type":"reasoning_text","text":"Z"}]}]})"));
  // Reasoning reaches calls on both sides of its item: c1 stands before "R" and c2 after it. The
  // call output ends that reach, so c3 takes "M" from the item that follows. A user message ends
  // it too, which leaves c5 with "Z". The summary text "S" is not used, and c4 has only "id", not
  // "call_id", so it gets no entry.
  EXPECT_EQ(replay.by_call_id, (std::map<std::string, std::string, std::less<>>{
                                   {"c1", "R"}, {"c2", "R"}, {"c3", "M"}, {"c5", "Z"}}));
  // The key is computed rather than written out; dereferencing it is valid because non-empty text
  // has a fingerprint.
  Json after = "after";
  EXPECT_EQ(replay.by_content,
            (std::map<std::string, std::string, std::less<>>{{*content_fingerprint(&after), "M"}}));
}

// The type alone decides, so blocks without any text go as well. An "unknown" block is judged by
// its "raw" type and stays when that is something else.
TEST(HistoryRepairTest, ThinkingBlocksLeaveAssistantTurnsOnly) {
  Json body = j(R"({"messages":[
      {"role":"assistant","content":[{"type":"thinking"},{"type":"text","text":"a"},{"type":"reasoning"},
        {"type":"unknown","raw":{"type":"redacted_thinking"}},{"type":"unknown","raw":{"type":"other"}},{"type":"redacted_thinking"}]},
      {"role":"user","content":[{"type":"thinking"}]}]})");
  strip_assistant_thinking_blocks(body);
  EXPECT_EQ(
      compact(body["messages"]),
      R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"unknown","raw":{"type":"other"}}]},)"
      R"({"role":"user","content":[{"type":"thinking"}]}])");
}

// The last body has an assistant turn without content whose "tool_calls" is a string: it is
// neither dropped as blank nor given the placeholder.
TEST(HistoryRepairTest, UnexpectedShapesStayUnchanged) {
  for (std::string_view text :
       {R"([1])", R"("s")", R"({"messages":{}})", R"({"messages":[1,"x",null]})",
        R"({"input":5,"messages":[{"role":"assistant","tool_calls":"x"}]})"}) {
    Json body = j(text);
    const std::string before = compact(body);
    // The repair rewrites body in place, so the client request has to be a separate copy;
    // otherwise both arguments would be the same object.
    const Json client = body;
    // An Anthropic client together with a placeholder turns on the thinking-block and reasoning
    // steps besides the tool results, so each step meets these shapes.
    repair_chat_history(ApiType::Anthropic, client, body, "P");
    EXPECT_EQ(compact(body), before);
  }
}

}  // namespace
}  // namespace qb::api_bridge::compat
