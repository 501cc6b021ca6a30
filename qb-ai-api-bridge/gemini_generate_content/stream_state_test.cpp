/*
 * Checks the stream state helpers directly, on a fresh StreamState per test, without decoding or
 * encoding chunks. Two tests follow block indexes from opening to their single stop; the others
 * collect tool calls and compare the flushed parts or the order list as compact JSON. Several also
 * look at the raw entries, since leftovers would carry over into later calls on the same state.
 */
#include "qb-ai-api-bridge/gemini_generate_content/stream_state.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/gemini_generate_content/test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::Extensions;
using neutral::StreamState;
using testing::event_lines;
using wire::testing::compact;
using wire::testing::j;

// One line per part, so an expected text pins the order of the parts as well as their content.
std::string parts_text(const std::vector<Json>& parts) {
  std::string out;
  for (const auto& part : parts) out += compact(part) + "\n";
  return out;
}

// An open block keeps its index until it is closed; reopening takes a fresh one. Text gets 0 and
// reasoning 1, so text reopened after its close gets 2. The second close finds no entry and adds
// no event.
TEST(GeminiStreamStateTest, OpenBlocksTakeIndexesInOrderAndCloseOnce) {
  StreamState state;
  std::vector<BridgeStreamEvent> events;
  EXPECT_EQ(stream::content_index_for(state, stream::kTextIndex), 0u);
  EXPECT_EQ(stream::content_index_for(state, stream::kTextIndex), 0u);
  EXPECT_EQ(state.index(stream::kNextContentIndex), 1u);
  EXPECT_EQ(stream::content_index_for(state, stream::kReasoningIndex), 1u);
  stream::close_content(state, stream::kTextIndex, events);
  stream::close_content(state, stream::kTextIndex, events);
  EXPECT_EQ(stream::content_index_for(state, stream::kTextIndex), 2u);
  EXPECT_EQ(event_lines(events), "ContentBlockStop 0\n");

  // A stored index that is no non-negative integer reads as no open block.
  state.insert(stream::kReasoningIndex, "1");
  EXPECT_EQ(stream::content_index_for(state, stream::kReasoningIndex), 3u);
}

TEST(GeminiStreamStateTest, ClosingBothStopsLowerIndexFirstAndNeverTwice) {
  StreamState state;
  std::vector<BridgeStreamEvent> events;
  // Stored by hand with reasoning below text, the case where the two have to trade places before
  // the stops go out.
  state.insert(stream::kTextIndex, 3);
  state.insert(stream::kReasoningIndex, 1);
  stream::close_text_and_reasoning(state, events);
  stream::close_text_and_reasoning(state, events);
  EXPECT_EQ(event_lines(events), "ContentBlockStop 1\nContentBlockStop 3\n");
  EXPECT_EQ(state.get(stream::kTextIndex), nullptr);

  // An index closed before is not closed again when it is stored once more.
  state.insert(stream::kTextIndex, 3);
  stream::close_content(state, stream::kTextIndex, events);
  EXPECT_EQ(event_lines(events), "ContentBlockStop 1\nContentBlockStop 3\n");
}

// Order comes from the first mention of an id, the name from the last non-empty one: "a" is named
// "first", then "second", and the empty name after that changes nothing.
TEST(GeminiStreamStateTest, PendingCallsFlushInFirstSeenOrder) {
  StreamState state;
  stream::remember_pending_tool_call(state, "b", "");
  stream::remember_pending_tool_call(state, "a", "first");
  stream::remember_pending_tool_call(state, "a", "second");
  stream::remember_pending_tool_call(state, "a", "");
  stream::remember_pending_tool_call(state, "", "");
  stream::remember_pending_tool_call(state, "c", "c");
  stream::remember_pending_tool_call(state, "d", "d");
  stream::remember_pending_tool_call(state, "e", "e");
  // Neither fragment is JSON on its own; only joined do they give {"q":"x"}.
  stream::state_text(state, "a", R"({"q")");
  stream::state_text(state, "a", R"(:"x"})");
  stream::state_text(state, "b", "not json");
  // An array is valid JSON but no object, so it is wrapped as text, while the blank text of "d"
  // counts as no arguments.
  stream::state_text(state, "c", "[1,2]");
  stream::state_text(state, "d", " \n ");
  EXPECT_EQ(compact(*state.get(stream::kPendingToolOrder)),
            R"(["b","a","function_call","c","d","e"])");
  EXPECT_EQ(
      parts_text(stream::flush_pending_tool_calls(state)),
      R"({"functionCall":{"id":"b","name":"b","args":{"value":"not json"}},"thoughtSignature":"skip_thought_signature_validator"}
{"functionCall":{"id":"a","name":"second","args":{"q":"x"}},"thoughtSignature":"skip_thought_signature_validator"}
{"functionCall":{"id":"function_call","name":"function_call","args":{}},"thoughtSignature":"skip_thought_signature_validator"}
{"functionCall":{"id":"c","name":"c","args":{"value":"[1,2]"}},"thoughtSignature":"skip_thought_signature_validator"}
{"functionCall":{"id":"d","name":"d","args":{}},"thoughtSignature":"skip_thought_signature_validator"}
{"functionCall":{"id":"e","name":"e","args":{}},"thoughtSignature":"skip_thought_signature_validator"}
)");
  // Nothing may stay behind: a leftover name or arguments text would be picked up by a later call
  // with the same id.
  EXPECT_TRUE(state.entries().empty());
  EXPECT_TRUE(stream::flush_pending_tool_calls(state).empty());
}

// One call taken out of the collected ones leaves the others in their order; each keeps the
// signature stored with it (an empty or absent one stores nothing).
TEST(GeminiStreamStateTest, OneCallFlushesWithItsSignature) {
  StreamState state;
  const Extensions sig_a{{"thoughtSignature", "sig_a"}};
  const Extensions sig_b{{"thought_signature", "sig_b"}};
  const Extensions empty{{"thoughtSignature", ""}};
  const Extensions none;
  stream::remember_pending_tool_call(state, "a", "fa", &sig_a);
  stream::remember_pending_tool_call(state, "b", "fb");
  stream::remember_pending_tool_call(state, "", "fu", &empty);
  // A signature may arrive after the name: this stores sig_b, given under the other key spelling,
  // and keeps "fb". The next call carries no signature and must not clear it.
  stream::remember_pending_tool_call(state, "b", "", &sig_b);
  stream::remember_pending_tool_call(state, "b", "", &none);
  stream::state_text(state, "b", R"({"n":1})");
  EXPECT_EQ(stream::flush_pending_tool_call(state, "zz"), std::nullopt);
  EXPECT_EQ(compact(*stream::flush_pending_tool_call(state, "b")),
            R"({"functionCall":{"id":"b","name":"fb","args":{"n":1}},"thoughtSignature":"sig_b"})");
  EXPECT_EQ(stream::flush_pending_tool_call(state, "b"), std::nullopt);
  EXPECT_EQ(compact(*state.get(stream::kPendingToolOrder)), R"(["a","function_call"])");
  // The empty id finds the call listed under kUnnamedCallId; its empty signature was not stored,
  // so the skip text stands in.
  EXPECT_EQ(
      compact(*stream::flush_pending_tool_call(state, "")),
      R"({"functionCall":{"id":"function_call","name":"fu","args":{}},"thoughtSignature":"skip_thought_signature_validator"})");
  EXPECT_EQ(parts_text(stream::flush_pending_tool_calls(state)),
            R"({"functionCall":{"id":"a","name":"fa","args":{}},"thoughtSignature":"sig_a"}
)");
  EXPECT_TRUE(state.entries().empty());
}

// Adding an id leaves a list of string ids whatever was stored before: the 1 is gone and "x"
// appears once although it was already listed. A bare string in place of the list leaves no trace,
// so "z" stands alone.
TEST(GeminiStreamStateTest, OrderListOfAnotherShapeIsRebuilt) {
  StreamState state;
  state.insert(stream::kPendingToolOrder, j(R"([1,"x"])"));
  stream::remember_pending_tool_call(state, "x", "");
  stream::remember_pending_tool_call(state, "y", "");
  EXPECT_EQ(compact(*state.get(stream::kPendingToolOrder)), R"(["x","y"])");
  EXPECT_EQ(stream::flush_pending_tool_calls(state).size(), 2u);
  state.insert(stream::kPendingToolOrder, "x");
  stream::remember_pending_tool_call(state, "z", "");
  EXPECT_EQ(compact(*state.get(stream::kPendingToolOrder)), R"(["z"])");
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
