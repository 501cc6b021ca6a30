/*
 * Feeds whole chat answers to decode_response and compares the events, written as compact JSON
 * text, with literal strings. Since the whole text must match, a change in event order, block
 * index, id or usage breaks a case. The success cases go through the decoded helper, while the
 * failure cases call the decoder directly because they look at the kind of the error and not just
 * its text.
 */
#include "qb-ai-api-bridge/openai_chat/response.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/openai_chat/stream_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_chat {
namespace {

using neutral::BridgeError;
using openai_chat::testing::events_json;
using wire::testing::compact;
using wire::testing::j;

// A failed decode comes back as "error: " plus its message, so it shows up as a plain mismatch and
// the events that are not there are never read.
std::string decoded(std::string_view body) {
  auto events = openai_chat::response::decode_response(j(body));
  if (!events) return "error: " + events.error().message();
  return compact(events_json(*events));
}

// The cases run from an answer without choices, which gives just the start and Done, to one with
// text, reasoning and a call at indexes 0, 1 and 2. In the third, input_tokens 7 wins over
// prompt_tokens 10, the numeric reasoning is skipped, and "FUNCTION_CALL" comes out as "unknown"
// because reasons are matched by exact case. In the last, empty text still opens and closes a
// block but gives no TextDelta between the two.
TEST(OpenAiChatResponseTest, WholeAnswersAsEvents) {
  struct Case {
    std::string_view body;
    std::string_view events;
  } cases[] = {
      {R"({"id":"x","choices":[]})", R"([["ResponseStart","x",null],["Done",null]])"},
      // Text, then reasoning after it whatever the upstream's order, then calls.
      {R"({"id":"chatcmpl-9","model":"m","choices":[{"index":2,"message":{"role":"assistant","reasoning_content":"why","content":"hi","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":" {\"a\": [1, 2]} "}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})",
       R"([["ResponseStart","chatcmpl-9","m"],["MessageStart","assistant","chatcmpl-9:2"],)"
       R"(["ContentBlockStart",0,{"type":"text","text":"hi"}],["TextDelta",0,"hi"],["ContentBlockStop",0,{"type":"text","text":"hi"}],)"
       R"(["ContentBlockStart",1,{"type":"reasoning","text":"why"}],["ReasoningDelta",1,"why"],["ContentBlockStop",1,{"type":"reasoning","text":"why"}],)"
       R"(["ContentBlockStart",2,{"type":"tool_call","id":"c1","name":"f","arguments":{"a":[1,2]}}],["ToolCallDelta","f","c1","{\"a\":[1,2]}"],["ContentBlockStop",2,{"type":"tool_call","id":"c1","name":"f","arguments":{"a":[1,2]}}],)"
       R"(["Finish","tool_call",{"inputTokens":10,"outputTokens":2,"totalTokens":12}],["Done",{"inputTokens":10,"outputTokens":2,"totalTokens":12}]])"},
      // A choice without message gives nothing; indexes restart per choice; an unknown role is
      // the assistant's.
      {R"({"choices":[{"index":0,"finish_reason":"stop"},{"message":{"role":"critic","content":"a","reasoning_content":""}},{"index":1,"message":{"role":"user","content":null,"reasoning_content":3},"finish_reason":"FUNCTION_CALL"}],"usage":{"prompt_tokens":10,"input_tokens":7}})",
       R"([["ResponseStart",null,null],["MessageStart","assistant","chatcmpl:0"],)"
       R"(["ContentBlockStart",0,{"type":"text","text":"a"}],["TextDelta",0,"a"],["ContentBlockStop",0,{"type":"text","text":"a"}],["Finish",null,{"inputTokens":7}],)"
       R"(["MessageStart","user","chatcmpl:1"],["Finish","unknown",{"inputTokens":7}],["Done",{"inputTokens":7}]])"},
      {R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"function_call"}]})",
       R"([["ResponseStart",null,null],["MessageStart","assistant","chatcmpl:0"],["ContentBlockStart",0,{"type":"text","text":""}],["ContentBlockStop",0,{"type":"text","text":""}],["Finish","tool_call",null],["Done",null]])"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the body printed with it tells which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.events) << c.body;
}

// The second call of choice 0 names "tool_call_0_2", the very id the third would be given, so the
// third becomes "tool_call_0_2_1". The first and fourth get "tool_call_0_0" and "tool_call_0_3",
// since the position counts calls that have ids too. Choice 1 starts again at position 0 with
// "tool_call_1_0". Cut-off arguments and "[1] x" stay strings, while blank or missing ones become
// null.
TEST(OpenAiChatResponseTest, ToolCallArgumentsAndIds) {
  // Arguments that are not JSON keep their text; blank ones are none. Calls without an id get
  // ids no other call of the answer has (an empty id counts as none).
  EXPECT_EQ(
      decoded(
          R"({"choices":[{"message":{"role":"assistant","tool_calls":[
            {"function":{"name":"a","arguments":"{\"cut\": "}},
            {"id":"tool_call_0_2","function":{"arguments":"  "}},
            {"function":{"name":"c"}},
            {"id":"","type":"function"}]}},
            {"index":1,"message":{"role":"assistant","tool_calls":[{"function":{"name":"d","arguments":"[1] x"}}]}}]})"),
      R"([["ResponseStart",null,null],["MessageStart","assistant","chatcmpl:0"],)"
      R"(["ContentBlockStart",0,{"type":"tool_call","id":"tool_call_0_0","name":"a","arguments":"{\"cut\": "}],["ToolCallDelta","a","tool_call_0_0","{\"cut\": "],["ContentBlockStop",0,{"type":"tool_call","id":"tool_call_0_0","name":"a","arguments":"{\"cut\": "}],)"
      R"(["ContentBlockStart",1,{"type":"tool_call","id":"tool_call_0_2","name":"","arguments":null}],["ToolCallDelta","","tool_call_0_2",""],["ContentBlockStop",1,{"type":"tool_call","id":"tool_call_0_2","name":"","arguments":null}],)"
      R"(["ContentBlockStart",2,{"type":"tool_call","id":"tool_call_0_2_1","name":"c","arguments":null}],["ToolCallDelta","c","tool_call_0_2_1",""],["ContentBlockStop",2,{"type":"tool_call","id":"tool_call_0_2_1","name":"c","arguments":null}],)"
      R"(["ContentBlockStart",3,{"type":"tool_call","id":"tool_call_0_3","name":"","arguments":null}],["ToolCallDelta","","tool_call_0_3",""],["ContentBlockStop",3,{"type":"tool_call","id":"tool_call_0_3","name":"","arguments":null}],["Finish",null,null],)"
      R"(["MessageStart","assistant","chatcmpl:1"],)"
      R"(["ContentBlockStart",0,{"type":"tool_call","id":"tool_call_1_0","name":"d","arguments":"[1] x"}],["ToolCallDelta","d","tool_call_1_0","[1] x"],["ContentBlockStop",0,{"type":"tool_call","id":"tool_call_1_0","name":"d","arguments":"[1] x"}],["Finish",null,null],["Done",null]])");
}

// The bodies fail at different depths: not an object at all, choices that are no list, a message
// without a role, and a negative count. In the fourth body the first choice is fine, yet the whole
// answer is refused, so no partial events come out.
TEST(OpenAiChatResponseTest, UnreadableBodiesAreInvalidResponses) {
  for (std::string_view body :
       {"[]", R"("text")", R"({"choices":{}})",
        R"({"choices":[{"message":{"role":"assistant"}},{"message":{"content":"no role"}}]})",
        R"({"usage":{"total_tokens":-1}})"}) {
    auto events = openai_chat::response::decode_response(j(body));
    // ASSERT ends the test here when a body decodes after all, because error() may be read only
    // when there is no value.
    ASSERT_FALSE(events) << body;
    EXPECT_EQ(events.error().kind(), BridgeError::Kind::InvalidResponse) << body;
    EXPECT_TRUE(events.error().message().starts_with("invalid response: ")) << body;
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai_chat
