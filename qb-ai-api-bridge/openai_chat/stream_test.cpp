/*
 * Checks which neutral events the decoder gives for each chat completion chunk, and on which call
 * they come. Most tests pass their chunks to run_stream, which keeps one StreamState for the list
 * and compares the events of each call as compact JSON text. That state links the calls: it
 * records started responses and messages, content indexes, tool call ids, held usage and whether
 * Done was given. The last three tests prepare or inspect the state themselves.
 */
#include "qb-ai-api-bridge/openai_chat/stream.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/openai_chat/stream_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_chat {
namespace {

using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::MessageStart;
using neutral::StreamState;
using openai_chat::testing::events_json;
using wire::testing::compact;
using wire::testing::j;

// This is not valid JSON, so it cannot be confused with a real chunk.
constexpr std::string_view kEnd = "END";

// Both members are views and own nothing; the string literals passed by the tests outlive the run.
struct Step {
  std::string_view chunk;   // kEnd: the end step
  std::string_view events;  // the events of that call
};

// Steps share one state, so an expected text depends on the steps before it, and reordering them
// changes the result. ASSERT_TRUE returns from this function only, which is why it returns void: a
// chunk that fails to decode skips the remaining steps, but the calling test goes on to its next
// run_stream.
void run_stream(std::string_view name, std::initializer_list<Step> steps) {
  StreamState state;
  for (const auto& step : steps) {
    std::vector<BridgeStreamEvent> events;
    if (step.chunk == kEnd) {
      events = openai_chat::stream::end_of_stream(state);
    } else {
      auto decoded = openai_chat::stream::decode_stream_event(j(step.chunk), state);
      ASSERT_TRUE(decoded) << name << ": " << step.chunk << ": " << decoded.error().message();
      events = std::move(*decoded);
    }
    // The whole list is compared, so an extra, missing or reordered event fails; "[]" states that
    // the call gives nothing.
    EXPECT_EQ(compact(events_json(events)), step.events) << name << ": " << step.chunk;
  }
}

// A role with empty content starts the message but opens no text block; "Hel" opens block 0 and
// "lo" continues it without another start. The reason " stop\n" is trimmed before it is matched.
// With prompt_tokens 3 and input_tokens 5 in one usage, input_tokens wins. Done went out with that
// usage, so the end step is empty.
TEST(OpenAiChatStreamDecodeTest, TextStreamWithTrailingUsage) {
  run_stream(
      "text",
      {
          {R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
           R"([["ResponseStart","chatcmpl-1","m"],["MessageStart","assistant","chatcmpl-1:0"]])"},
          {R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"([["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"Hel"]])"},
          {R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"lo"}}]})",
           R"([["TextDelta",0,"lo"]])"},
          // The finish reason alone does not end the answer: the usage follows on its own.
          {R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":" stop\n"}]})",
           R"([["Finish","stop",null]])"},
          {R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":3,"input_tokens":5,"completion_tokens":7}})",
           R"([["Done",{"inputTokens":5,"outputTokens":7}]])"},
          {kEnd, "[]"},
      });
}

// An upstream error is an event, not a failed decode, and its raw value is the inner error object.
// {"code":500} has no message and gets the fallback text. An error does not close the stream to
// further chunks: the second one is decoded too.
TEST(OpenAiChatStreamDecodeTest, AnErrorChunkIsAnError) {
  run_stream(
      "error mid-stream",
      {
          {R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"([["ResponseStart","c",null],["MessageStart","assistant","c:0"],["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"Hel"]])"},
          {R"({"error":{"message":"overloaded","type":"server_error"}})",
           R"([["Error","overloaded",{"message":"overloaded","type":"server_error"}]])"},
          {R"({"error":{"code":500}})", R"([["Error","upstream stream error",{"code":500}]])"},
      });
}

// The place of the usage decides when Done comes. Usage with a finish reason or with no choices
// gives it at once, usage beside a plain delta is held, and without usage the end step gives Done
// with null.
TEST(OpenAiChatStreamDecodeTest, DoneComesOncePerStream) {
  // Without an id ResponseStart keeps null, but the message id falls back to "chatcmpl:0". The
  // second end step finds Done already given.
  run_stream(
      "finish without usage, no usage chunk",
      {
          {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
           R"([["ResponseStart",null,null],["MessageStart","assistant","chatcmpl:0"],["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"x"],["Finish","length",null]])"},
          {kEnd, R"([["Done",null]])"},
          {kEnd, "[]"},
      });
  // The later total of 10 is dropped because Done already went out with 9. An empty delta starts
  // no message.
  run_stream(
      "usage with the finish reason",
      {
          {R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"total_tokens":9}})",
           R"([["ResponseStart",null,null],["Finish","tool_call",{"totalTokens":9}],["Done",{"totalTokens":9}]])"},
          {R"({"choices":[],"usage":{"total_tokens":10}})", "[]"},
          {kEnd, "[]"},
      });
  // Finish can come after Done, so code that reads these events cannot take Done as the last one.
  run_stream("usage before the finish reason",
             {
                 {R"({"choices":[],"usage":{"prompt_tokens":1}})",
                  R"([["ResponseStart",null,null],["Done",{"inputTokens":1}]])"},
                 {R"({"choices":[{"finish_reason":"stop"}]})", R"([["Finish","stop",null]])"},
                 {kEnd, "[]"},
             });
  // The Finish has null usage because its own chunk has none; the 2 output tokens held from the
  // first chunk appear in Done.
  run_stream(
      "usage beside a delta is kept for the end",
      {
          {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"completion_tokens":2}})",
           R"([["ResponseStart",null,null],["MessageStart","assistant","chatcmpl:0"],["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"a"]])"},
          {R"({"choices":[{"finish_reason":"content_filter"}]})",
           R"([["Finish","content_filter",null]])"},
          {kEnd, R"([["Done",{"outputTokens":2}]])"},
      });
  // Done follows the first choice that finishes, ahead of the Finish of the second. An empty usage
  // object counts as usage and stays {} rather than null.
  run_stream(
      "two choices finish, one Done",
      {
          {R"({"id":"c","choices":[{"index":0,"finish_reason":"stop"},{"index":1,"finish_reason":"end_turn"}],"usage":{}})",
           R"([["ResponseStart","c",null],["Finish","stop",{}],["Done",{}],["Finish","unknown",{}]])"},
      });
  // An empty or blank reason counts as no reason, so no Finish is given, and the end step still
  // closes the response that {} started.
  run_stream("blank finish reasons and empty chunks",
             {
                 {"{}", R"([["ResponseStart",null,null]])"},
                 {R"({"choices":[{"finish_reason":""},{"finish_reason":" \t"}]})", "[]"},
                 {"{}", "[]"},
                 {kEnd, R"([["Done",null]])"},
             });
  // Without a chunk no response has started, so there is nothing for Done to close.
  run_stream("no chunk", {{kEnd, "[]"}});
}

// Each choice counts its blocks in order of first appearance, and a later delta returns to the
// block of its kind: reasoning keeps 0 and text keeps 1 in the first stream.
TEST(OpenAiChatStreamDecodeTest, ContentIndexesPerChoice) {
  // Empty, null and non-text values such as the 5 open no block and give no delta, and the rest of
  // the chunk is still decoded.
  run_stream(
      "reasoning first",
      {
          {R"({"id":"r","choices":[{"delta":{"role":"assistant","reasoning_content":"think"}}]})",
           R"([["ResponseStart","r",null],["MessageStart","assistant","r:0"],["ContentBlockStart",0,{"type":"reasoning"}],["ReasoningDelta",0,"think"]])"},
          {R"({"id":"r","choices":[{"delta":{"reasoning_content":"","content":"ok"}}]})",
           R"([["ContentBlockStart",1,{"type":"text","text":""}],["TextDelta",1,"ok"]])"},
          {R"({"id":"r","choices":[{"delta":{"reasoning_content":" more","content":null}}]})",
           R"([["ReasoningDelta",0," more"]])"},
          {R"({"id":"r","choices":[{"delta":{"reasoning_content":5,"content":"!"}}]})",
           R"([["TextDelta",1,"!"]])"},
      });
  // In choice 1 text takes 0, the image 1 and the refusal 2, while the empty text part uses no
  // index; "c" then returns to 0 and the odd object gets 3. Blocks that arrive whole get a start
  // and a stop with the same content. Choice 0 counts from 0 again, and its role "critic" becomes
  // assistant.
  run_stream(
      "parts and two choices",
      {
          {R"({"id":"p","choices":[{"index":1,"delta":{"role":"tool","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":"https://i"},{"type":"text","text":""},{"type":"refusal","refusal":"no"}]}},{"index":0,"delta":{"role":"critic","content":"b"}}]})",
           R"([["ResponseStart","p",null],["MessageStart","tool","p:1"],["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"a"],)"
           R"(["ContentBlockStart",1,{"type":"image","url":"https://i"}],["ContentBlockStop",1,{"type":"image","url":"https://i"}],)"
           R"(["ContentBlockStart",2,{"type":"unknown","raw":{"type":"refusal","refusal":"no"}}],["ContentBlockStop",2,{"type":"unknown","raw":{"type":"refusal","refusal":"no"}}],)"
           R"(["MessageStart","assistant","p:0"],["ContentBlockStart",0,{"type":"text","text":""}],["TextDelta",0,"b"]])"},
          {R"({"id":"p","choices":[{"index":1,"delta":{"content":[{"type":"text","text":"c"}]}}]})",
           R"([["TextDelta",0,"c"]])"},
          {R"({"id":"p","choices":[{"index":1,"delta":{"content":{"odd":true}}}]})",
           R"([["ContentBlockStart",3,{"type":"unknown","raw":{"odd":true}}],["ContentBlockStop",3,{"type":"unknown","raw":{"odd":true}}]])"},
      });
}

// Later deltas may lack the id, so it is remembered by choice and tool index. Without one, an id
// is built from those two numbers: choice 0 with index 2 gives tool_call_0_2. An empty id counts
// as missing, and choice 1 does not see the call_b stored for choice 0.
TEST(OpenAiChatStreamDecodeTest, ToolCallIdsAreKeptPerToolIndex) {
  run_stream(
      "calls",
      {
          {R"({"id":"t","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f","arguments":""}}]}}]})",
           R"([["ResponseStart","t",null],["MessageStart","assistant","t:0"],["ToolCallDelta","f","call_a",""]])"},
          {R"({"id":"t","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}},{"index":2,"id":"","type":"function"}]}}]})",
           R"([["ToolCallDelta",null,"call_a","{\"a\":"],["ToolCallDelta",null,"tool_call_0_2",""]])"},
          {R"({"id":"t","choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}},{"index":2,"function":{"name":"g"}}]}}]})",
           R"([["ToolCallDelta",null,"call_a","1}"],["ToolCallDelta","g","tool_call_0_2",""]])"},
          // A later id for the same tool index replaces the invented one.
          {R"({"id":"t","choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_b","function":{"arguments":"x"}}]}}]})",
           R"([["ToolCallDelta",null,"call_b","x"]])"},
          {R"({"id":"t","choices":[{"index":1,"delta":{"tool_calls":[{"index":2}]}}]})",
           R"([["MessageStart","assistant","t:1"],["ToolCallDelta",null,"tool_call_1_2",""]])"},
      });
}

TEST(OpenAiChatStreamDecodeTest, LongIdsKeepTheirMarks) {
  // Message ids longer than a short key buffer still mark their start once.
  const std::string id(300, 'x');
  const std::string chunk = R"({"id":")" + id + R"(","choices":[{"delta":{"content":"a"}}]})";
  StreamState state;
  auto first = openai_chat::stream::decode_stream_event(j(chunk), state);
  auto second = openai_chat::stream::decode_stream_event(j(chunk), state);
  ASSERT_TRUE(first && second);
  // The size is asserted before element 1 is read: response start, message start, block start,
  // text delta.
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(std::get<MessageStart>((*first)[1]).id, id + ":0");
  // The mark has to be stored under the full id of 300 characters plus ":0"; under a shortened key
  // this lookup would find nothing.
  EXPECT_NE(state.get("message_start:" + id + ":0"), nullptr);
  EXPECT_EQ(compact(events_json(*second)), R"([["TextDelta",0,"a"]])");
}

// Each chunk has one value of a wrong type or range. A failed call must not leave a mark behind,
// or a later good chunk would give no ResponseStart.
TEST(OpenAiChatStreamDecodeTest, UnreadableChunksLeaveTheStateAlone) {
  StreamState state;
  for (std::string_view chunk : {R"("data")", R"({"choices":{}})", R"({"choices":[{"index":-1}]})",
                                 R"({"usage":{"prompt_tokens":"3"}})", R"({"id":7})"}) {
    auto decoded = openai_chat::stream::decode_stream_event(j(chunk), state);
    ASSERT_FALSE(decoded) << chunk;
    EXPECT_EQ(decoded.error().kind(), BridgeError::Kind::InvalidResponse) << chunk;
    EXPECT_TRUE(state.entries().empty()) << chunk;
  }
}

// The true under response_start is a valid mark, so no ResponseStart comes. The text "0" is no
// index, so the stored next index 4 is used; the number 12 is no id, so tool_call_0_0 is built;
// "yes" is no done mark, so Done is still given.
TEST(OpenAiChatStreamDecodeTest, StoredValuesOfAnotherTypeCountAsAbsent) {
  StreamState state;
  state.insert("response_start", true);
  state.insert("openaiChatContentIndex:0:text", "0");
  state.insert("openaiChatNextContentIndex:0", 4);
  state.insert("openaiChatToolCallId:0:0", 12);
  state.insert("response_done", "yes");
  auto decoded = openai_chat::stream::decode_stream_event(
      j(R"({"choices":[{"delta":{"content":"a","tool_calls":[{}]},"finish_reason":"stop"}],"usage":{}})"),
      state);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(
      compact(events_json(*decoded)),
      R"([["MessageStart","assistant","chatcmpl:0"],["ContentBlockStart",4,{"type":"text","text":""}],["TextDelta",4,"a"],["ToolCallDelta",null,"tool_call_0_0",""],["Finish","stop",{}],["Done",{}]])");
}

}  // namespace
}  // namespace qb::api_bridge::openai_chat
