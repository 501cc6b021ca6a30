/*
 * Compares the frames made from neutral stream events with literal compact JSON, so the order of
 * keys counts as well as their values. Single events are encoded against a new StreamState, while
 * sequences share one, because the chunk id, the sent role, the tool call indexes and the usage
 * held from a finish pass from event to event through it. The last test runs upstream chunks
 * through the decoder first and encodes the events that come out.
 */
#include <gtest/gtest.h>

#include "qb-ai-api-bridge/openai_chat/stream.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_chat {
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
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// The data of each frame, one per line; a frame with an event name is marked.
std::string frames(StreamState& state, const std::vector<BridgeStreamEvent>& events) {
  // The batch overload returns one frame per event in order, so line n of the text belongs to
  // event n. The state is the caller's: a second call with it continues the same stream.
  std::string out;
  for (const auto& frame : openai_chat::stream::encode_events(state, events)) {
    // The encoder leaves the event name unset, so this prefix appears in a failed comparison only
    // if a frame starts to carry one.
    if (frame.event) out += "event " + *frame.event + ": ";
    out += compact(frame.data) + "\n";
  }
  return out;
}

// No ResponseStart comes before the other events here, so no chunk id is stored and their frames
// have no id. For the same reason a finish adds no role and Done{} gives empty choices instead of
// a finish chunk: both depend on the stored id.
TEST(OpenAiChatStreamEncodeTest, OneFramePerEvent) {
  // The usage 1, 2, 3 of the first Finish does not show in its frame. The encoder puts it in the
  // state for a later Done, which these one-event cases never reach.
  struct Case {
    BridgeStreamEvent event;
    std::string_view data;
  } cases[] = {
      {ResponseStart{"chatcmpl-1", "m", {{"x", 1}}},
       R"({"id":"chatcmpl-1","model":"m","choices":[]})"},
      {ResponseStart{}, R"({"id":null,"model":null,"choices":[]})"},
      {MessageStart{Role::Developer, "id", {}},
       R"({"choices":[{"index":0,"delta":{"role":"developer"}}]})"},
      {ContentBlockStart{3, TextBlock{"t"}}, R"({"choices":[]})"},
      {ContentBlockStop{3, std::nullopt}, R"({"choices":[]})"},
      {TextDelta{5, ""}, R"({"choices":[{"index":0,"delta":{"content":""}}]})"},
      {ReasoningDelta{1, " r "},
       R"({"choices":[{"index":0,"delta":{"reasoning_content":" r "}}]})"},
      {Finish{FinishReason::ToolCall, Usage{1, 2, 3}, {}},
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
      {Finish{FinishReason::Error, std::nullopt, {}},
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"error"}]})"},
      // The client needs a reason: without a known one and without calls it is "stop".
      {Finish{FinishReason::Unknown, std::nullopt, {}},
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
      {Finish{}, R"({"choices":[]})"},
      {Done{Usage{10, 2, 12}, {}},
       R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"},
      {Done{Usage{10, 2, std::nullopt}, {}},
       R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":null}})"},
      {Done{}, R"({"choices":[],"usage":null})"},
      {Error{"boom", std::nullopt}, R"({"error":{"message":"boom","raw":null}})"},
      {Error{"boom", j(R"({"code":1})")}, R"({"error":{"message":"boom","raw":{"code":1}}})"},
      {Raw{j(R"(["a"])"), {}}, R"(["a"])"},
      {Raw{Json("s"), {}}, R"("s")"},
  };
  for (const auto& c : cases) {
    // With one state for all cases, the id stored by the first would be added to later object
    // frames, and the usage held from a Finish would turn up in Done{}.
    StreamState state;
    BridgeSseEvent frame = openai_chat::stream::encode_events(state, c.event);
    EXPECT_EQ(frame.event, std::nullopt) << c.data;
    EXPECT_EQ(compact(frame.data), c.data);
  }
}

// Indexes are looked up by call id, not by position in a batch: A takes 0, B takes 1 and the empty
// id takes 2. The empty id is a key like the others, so both of its deltas get 2.
TEST(OpenAiChatStreamEncodeTest, ToolCallsKeepTheirIndexAcrossBatches) {
  StreamState state;
  // The second delta of A has no name, so the name member is left out, while id, type and
  // arguments are written again.
  EXPECT_EQ(
      frames(state, {ToolCallDelta{"n1", "A", ""}, ToolCallDelta{std::nullopt, "A", "{\"x\""}}),
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"name":"n1","arguments":""}}]}}]})"
      "\n"
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"arguments":"{\"x\""}}]}}]})"
      "\n");
  // The name of B is set but empty and is therefore written as "", unlike the missing name of A.
  EXPECT_EQ(
      frames(state, {ToolCallDelta{"", "B", ""}, ToolCallDelta{std::nullopt, "A", ":1}"},
                     ToolCallDelta{std::nullopt, "", "e"}, ToolCallDelta{std::nullopt, "", "f"},
                     Finish{FinishReason::ToolCall, std::nullopt, {}}}),
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"B","type":"function","function":{"name":"","arguments":""}}]}}]})"
      "\n"
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"arguments":":1}"}}]}}]})"
      "\n"
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":"","type":"function","function":{"arguments":"e"}}]}}]})"
      "\n"
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":"","type":"function","function":{"arguments":"f"}}]}}]})"
      "\n"
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n");
  // A stored index of another type is replaced by a new one.
  state.insert("openaiChatToolCallIndex:C", "0");
  // The text "0" does not count as an index, so the next number after 0, 1 and 2 is taken and
  // stored; the second call reads back the same 3.
  EXPECT_EQ(openai_chat::stream::tool_call_index(state, "C"), 3u);
  EXPECT_EQ(openai_chat::stream::tool_call_index(state, "C"), 3u);
  // Naming the vector type selects the batch overload, where no events give no frames.
  EXPECT_TRUE(openai_chat::stream::encode_events(state, std::vector<BridgeStreamEvent>{}).empty());
}

// What the SDKs' assembly of a streamed answer needs: the id on every chunk (else the usage
// chunk is ignored), and a role and a finish reason per choice.
TEST(OpenAiChatStreamEncodeTest, EveryChunkIsOneAClientCanAssemble) {
  // Only the first case starts a message, so only there does the finish chunk have an empty delta;
  // in the others it has to carry the role. An unset id is shown as null in the first frame, yet
  // chatcmpl_bridge is stored for the chunks after it. In the last case the usage 4, 5, 9 is held
  // from the Finish and written by the Done, whose choices stay empty because a finish was already
  // sent.
  struct Case {
    std::string_view name;
    std::vector<BridgeStreamEvent> events;
    std::string_view frames;
  } cases[] = {
      // A finish without a reason waits for the end: calls may follow it.
      {"calls and a finish without a reason",
       {ResponseStart{"r1", "m", {}}, MessageStart{Role::Assistant, "i", {}},
        ToolCallDelta{"f", "A", "{}"}, Finish{}, Done{Usage{1, 2, 3}, {}}},
       R"({"id":"r1","model":"m","choices":[]})"
       "\n"
       R"({"id":"r1","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
       "\n"
       R"({"id":"r1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"
       "\n"
       R"({"id":"r1","choices":[]})"
       "\n"
       R"({"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
       "\n"},
      {"no message and no id",
       {ResponseStart{}, Finish{FinishReason::ContentFilter, {}, {}}, Error{"boom", {}}},
       R"({"id":null,"model":null,"choices":[]})"
       "\n"
       R"({"id":"chatcmpl_bridge","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"content_filter"}]})"
       "\n"
       R"({"id":"chatcmpl_bridge","error":{"message":"boom","raw":null}})"
       "\n"},
      {"no finish before the end; usage only on the finish",
       {ResponseStart{"r2", {}, {}}, ToolCallDelta{"f", "A", "{}"}, Done{}},
       R"({"id":"r2","model":null,"choices":[]})"
       "\n"
       R"({"id":"r2","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"A","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"
       "\n"
       R"({"id":"r2","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"tool_calls"}],"usage":null})"
       "\n"},
      {"usage only on the finish",
       {ResponseStart{"r3", {}, {}}, Finish{FinishReason::Length, Usage{4, 5, 9}, {}}, Done{}},
       R"({"id":"r3","model":null,"choices":[]})"
       "\n"
       R"({"id":"r3","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"length"}]})"
       "\n"
       R"({"id":"r3","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":5,"total_tokens":9}})"
       "\n"},
  };
  for (const auto& c : cases) {
    // A new state keeps the id, sent role and held usage of one stream out of the next.
    StreamState state;
    EXPECT_EQ(frames(state, c.events), c.frames) << c.name;
  }
}

// The upstream tool index 1 comes out as 0, since the encoder numbers calls by id in its own
// state. Three chunks and the end step give 4, 3, 1 and 1 events, hence nine frames.
TEST(OpenAiChatStreamEncodeTest, UpstreamChunksReachAChatClient) {
  // A chat upstream carried to a chat client: each decoder keeps its own state.
  StreamState upstream;
  // This state must last through the loop and the end step: it puts the id "c" on the later frames
  // and tells the final Done that a finish was sent.
  StreamState client;
  std::string out;
  for (
      std::string_view chunk : {
          R"({"id":"c","model":"m","choices":[{"delta":{"role":"assistant","reasoning_content":"r"}}]})",
          R"({"id":"c","choices":[{"delta":{"content":"hi","tool_calls":[{"index":1,"id":"k","function":{"name":"f","arguments":"{}"}}]}}]})",
          R"({"id":"c","choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      }) {
    auto events = openai_chat::stream::decode_stream_event(j(chunk), upstream);
    // The result is dereferenced next, so a failed decode has to stop the test here.
    ASSERT_TRUE(events);
    out += frames(client, *events);
  }
  // No chunk carried usage, so Done comes from the end step, with null usage and no second finish
  // chunk.
  out += frames(client, openai_chat::stream::end_of_stream(upstream));
  EXPECT_EQ(
      out,
      R"({"id":"c","model":"m","choices":[]})"
      "\n"
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
      "\n"
      R"({"id":"c","choices":[]})"
      "\n"
      R"({"id":"c","choices":[{"index":0,"delta":{"reasoning_content":"r"}}]})"
      "\n"
      R"({"id":"c","choices":[]})"
      "\n"
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"hi"}}]})"
      "\n"
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"k","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})"
      "\n"
      R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n"
      R"({"id":"c","choices":[],"usage":null})"
      "\n");
}

}  // namespace
}  // namespace qb::api_bridge::openai_chat
