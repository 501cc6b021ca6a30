/*
 * Checks the JSON builders by filling a StreamState straight from JSON text, without running the
 * stream encoder. Because the state is written by hand, the tests can plant missing, empty and
 * mistyped entries and see which default each one gives. Whole objects are compared as compact
 * text, which fixes the order of the keys as well as their values. The table tests build a state
 * for each row, or share constant ones, so rows do not affect each other.
 */
#include "qb-ai-api-bridge/openai_responses/stream_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses::stream {
namespace {

using json::Json;
using neutral::StreamState;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// Each top-level member becomes one state entry with its JSON type kept, so 42 or true can stand
// where a string is expected.
StreamState state_of(std::string_view entries) {
  StreamState state;
  // Kept in a named variable because items() refers to the object it is called on, which has to
  // outlive the loop.
  Json parsed = j(entries);
  for (auto& [key, value] : parsed.items()) state.insert(key, value);
  return state;
}

// The two prefixes are checked separately: "msg_01" is left alone as a message id but becomes
// "rs_msg_01" for reasoning. An empty id is kept and gives the bare prefix, while the number 42 is
// not a string and falls back to the default id.
TEST(ResponsesStreamObjectTest, ItemIdsTakeTheirPrefixOnce) {
  struct Case {
    std::string_view state;
    std::string_view message;
    std::string_view reasoning;
  } cases[] = {
      {"{}", "msg_resp_qb_bridge", "rs_resp_qb_bridge"},
      {R"({"responseId":"chatcmpl-42"})", "msg_chatcmpl-42", "rs_chatcmpl-42"},
      {R"({"responseId":"msg_01"})", "msg_01", "rs_msg_01"},
      {R"({"responseId":"rs_9"})", "msg_rs_9", "rs_9"},
      {R"({"responseId":"ms"})", "msg_ms", "rs_ms"},
      {R"({"responseId":""})", "msg_", "rs_"},
      {R"({"responseId":42})", "msg_resp_qb_bridge", "rs_resp_qb_bridge"},
  };
  for (const auto& c : cases) {
    StreamState state = state_of(c.state);
    EXPECT_EQ(message_item_id(state), c.message) << c.state;
    EXPECT_EQ(reasoning_item_id(state), c.reasoning) << c.state;
  }
  EXPECT_EQ(tool_item_id("call_7"), "fc_call_7");
  EXPECT_EQ(tool_item_id("fc_7"), "fc_7");
  // An empty call id does not start with the prefix, so the prefix alone comes out.
  EXPECT_EQ(tool_item_id(""), "fc_");
}

// Text and reasoning parts are written with "" when the state holds nothing, whereas the refusal
// and encrypted content are absent from the expected output.
TEST(ResponsesStreamObjectTest, CompletedItemsCarryOnePartEvenWhenNothingArrived) {
  StreamState empty;
  EXPECT_EQ(
      compact(completed_message_item(empty)),
      R"({"id":"msg_resp_qb_bridge","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"","annotations":[]}]})");
  EXPECT_EQ(
      compact(completed_reasoning_item(empty)),
      R"({"id":"rs_resp_qb_bridge","type":"reasoning","status":"completed","summary":[],"content":[{"type":"reasoning_text","text":""}]})");
  // The arguments entry is an object here, not a string, so its content must not reach the item.
  StreamState filled = state_of(
      R"({"responseId":"r1","responseText":"Hi \"there\"","responseReasoningText":"think","responseToolName:c":"","responseToolArguments:c":{"a":1}})");
  EXPECT_EQ(
      compact(completed_message_item(filled)),
      R"({"id":"msg_r1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi \"there\"","annotations":[]}]})");
  EXPECT_EQ(
      compact(completed_reasoning_item(filled)),
      R"({"id":"rs_r1","type":"reasoning","status":"completed","summary":[],"content":[{"type":"reasoning_text","text":"think"}]})");
  // An empty name and mistyped arguments read as their defaults.
  EXPECT_EQ(
      compact(function_call_item(filled, "c")),
      R"({"id":"fc_c","type":"function_call","status":"completed","call_id":"c","name":"function","arguments":""})");
}

TEST(ResponsesStreamObjectTest, ResponseObjectWritesEveryKeyInOrder) {
  // The message is marked done, yet the expected "output" is empty because "in_progress" is not a
  // closed status.
  StreamState state = state_of(R"({"responseModel":"m1","responseOutputDone":true})");
  EXPECT_EQ(
      compact(response_object(state, "in_progress", std::nullopt)),
      R"({"id":"resp_qb_bridge","object":"response","created_at":0,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"m1","output":[],"parallel_tool_calls":true,"previous_response_id":null,"reasoning":null,"store":false,"temperature":null,"text":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":null,"user":null,"metadata":{}})");
  // One known count leaves the other two null; nothing is derived from the 7.
  Json completed =
      response_object(StreamState{}, "completed", Usage{7, std::nullopt, std::nullopt});
  EXPECT_EQ(compact(completed["output"]), "[]");
  EXPECT_EQ(compact(completed["usage"]),
            R"({"input_tokens":7,"output_tokens":null,"total_tokens":null})");
  EXPECT_EQ(compact(response_object(StreamState{}, "completed", Usage{1, 2, 3})["usage"]),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})");
  // A numeric model reads as empty text. The status "x" shows that an unknown status is accepted
  // and treated as not closed.
  EXPECT_EQ(compact(response_object(state_of(R"({"responseModel":5})"), "x", {})["model"]),
            R"("")");
}

TEST(ResponsesStreamObjectTest, IncompleteAndFailedResponsesExplainThemselves) {
  StreamState state = state_of(
      R"({"responseIncompleteReason":"max_output_tokens","responseOutputDone":true,"responseText":"cut"})");
  Json incomplete = response_object(state, "incomplete", std::nullopt);
  EXPECT_EQ(compact(incomplete["incomplete_details"]), R"({"reason":"max_output_tokens"})");
  // Stops the test here if the list is empty, since the next check reads element 0.
  ASSERT_EQ(incomplete["output"].size(), 1U);
  EXPECT_EQ(incomplete["output"][0]["content"][0]["text"], "cut");
  // The reason is only shown for an incomplete response.
  EXPECT_TRUE(response_object(state, "completed", std::nullopt)["incomplete_details"].is_null());
  // Uses the same state, whose message is marked done, to show that "failed" still gives an empty
  // "output".
  Json failed = response_object(state, "failed", std::nullopt, j(R"({"message":"boom"})"));
  EXPECT_EQ(compact(failed["error"]), R"({"message":"boom"})");
  EXPECT_EQ(compact(failed["output"]), "[]");
}

// In the second row the call at index 0 comes before the message at 1 although it is collected
// after it, which proves the sort. In the third row every index reads as 0, so the calls follow
// the id list, "b" before "a". In the last row false, 1 and a plain string in place of the id
// array all count as nothing closed.
TEST(ResponsesStreamObjectTest, OutputListsClosedItemsByOutputIndex) {
  struct Case {
    std::string_view state;
    std::vector<std::string> ids;  // the ids of the listed items, in order
  } cases[] = {
      {R"({"responseReasoningDone":true,"responseReasoningOutputIndex":0,
           "responseOutputDone":true,"responseOutputIndex":1,
           "responseToolIds":["c"],"responseToolDone:c":true,"responseToolOutputIndex:c":2})",
       {"rs_resp_qb_bridge", "msg_resp_qb_bridge", "fc_c"}},
      {R"({"responseOutputDone":true,"responseOutputIndex":1,
           "responseToolIds":["c"],"responseToolDone:c":true,"responseToolOutputIndex:c":0})",
       {"fc_c", "msg_resp_qb_bridge"}},
      // Equal indexes keep reasoning, message, calls; a call not closed and non-string ids are
      // left out; mistyped indexes read as 0.
      {R"({"responseOutputDone":true,"responseOutputIndex":"3","responseReasoningDone":true,
           "responseToolIds":[7,"b","a","open"],"responseToolDone:a":true,"responseToolDone:b":true,
           "responseToolDone:open":"yes","responseToolOutputIndex:a":-1})",
       {"rs_resp_qb_bridge", "msg_resp_qb_bridge", "fc_b", "fc_a"}},
      {R"({"responseOutputDone":false,"responseReasoningDone":1,"responseToolIds":"c",
           "responseToolDone:c":true})",
       {}},
  };
  for (const auto& c : cases) {
    // The status must be a closed one, or the list would be empty for every row.
    Json output = response_object(state_of(c.state), "completed", std::nullopt)["output"];
    std::vector<std::string> ids;
    for (const Json& item : output) ids.push_back(item["id"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.state;
  }
}

TEST(ResponsesStreamObjectTest, FunctionCallItemKeyPrefersTheItemsOwnIds) {
  // The result is dereferenced unchecked, so each row's text must be a valid item.
  auto item = [](std::string_view text) { return *ResponsesItem::deserialize(j(text)); };
  StreamState stored = state_of(R"({"response_tool_item_for_output:2":"kept"})");
  // A key recorded as the number 3 is not text, so the lookup moves on to the call id.
  StreamState mistyped = state_of(R"({"response_tool_item_for_output:2":3})");
  // The rows remove one source at a time. With "kept" stored for index 2, the item's own id wins
  // first, then "kept"; at index 3 nothing is stored and the call id is used. With no id, no call
  // id and no usable stored key, the name is made from the index, "function_call_item_2".
  struct Case {
    const StreamState* state;
    std::string_view item;
    std::uint64_t index;
    std::string_view key;
  } cases[] = {
      {&stored, R"({"type":"function_call","id":"fc_1","call_id":"c"})", 2, "fc_1"},
      {&stored, R"({"type":"function_call","call_id":"c"})", 2, "kept"},
      {&stored, R"({"type":"function_call","call_id":"c"})", 3, "c"},
      {&mistyped, R"({"type":"function_call","call_id":"c"})", 2, "c"},
      {&mistyped, R"({"type":"function_call"})", 2, "function_call_item_2"},
      {&stored, R"({"type":"function_call"})", 2, "kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(function_call_item_key(*c.state, item(c.item), c.index), c.key) << c.item;
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses::stream
