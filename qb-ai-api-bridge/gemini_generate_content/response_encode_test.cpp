/*
 * Checks encode_response by comparing its compact JSON with the expected text, so member order
 * counts as well as content. One table feeds in hand-made event lists, including incomplete ones
 * that lack a message start, a finish or any output. A second test runs a body through
 * decode_response and back, which ties the two directions together.
 */
#include <gtest/gtest.h>

#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ImageBlock;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// The first case has usage only in Finish and the second only in Done, and both must reach
// usageMetadata. In the second, the call "g" has a delta but no block start, and its arguments are
// not JSON. The last case gives an image by its stop event alone and adds a Raw event, which must
// leave no part behind.
TEST(GeminiEncodeResponseTest, Answers) {
  struct Case {
    std::vector<BridgeStreamEvent> events;
    std::string_view body;
  } cases[] = {
      {{ResponseStart{"r1", "gpt-x", {}}, MessageStart{Role::Assistant, "m", {}},
        TextDelta{0, "Hel"}, TextDelta{0, "lo"}, Finish{FinishReason::Stop, Usage{2, 3, 5}, {}},
        Done{}},
       R"({"responseId":"r1","candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]},"finishReason":"STOP"}],)"
       R"("usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3,"totalTokenCount":5},"modelVersion":"gpt-x"})"},
      // Reasoning before any message comes first; the stored signature goes back with its
      // call, a call without one gets the placeholder; tool_call is written as STOP.
      {{ReasoningDelta{0, "think"}, MessageStart{Role::Assistant, "m", {}}, TextDelta{1, "ok"},
        ContentBlockStart{2, ToolCallBlock{"c1", "f", nullptr, {{"thoughtSignature", "sig"}}}},
        ToolCallDelta{"f", "c1", R"({"a":1})"}, ToolCallDelta{"g", "c2", "not json"},
        Finish{FinishReason::ToolCall, {}, {}}, Done{Usage{{}, 12, {}}, {}}},
       R"({"candidates":[{"content":{"role":"model","parts":[{"thought":true,"text":"think"},{"text":"ok"},)"
       R"({"functionCall":{"id":"c1","name":"f","args":{"a":1}},"thoughtSignature":"sig"},)"
       R"({"functionCall":{"id":"c2","name":"g","args":{"value":"not json"}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
       R"("finishReason":"STOP"}],"usageMetadata":{"candidatesTokenCount":12}})"},
      // An answer without a finish reason stopped: clients end the turn at one.
      {{ResponseStart{}, Done{}},
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP"}]})"},
      {{ReasoningDelta{0, ""}, Finish{FinishReason::Error, {}, {}}},
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"OTHER"}]})"},
      {{MessageStart{Role::Assistant, "m", {}},
        ContentBlockStop{0, ImageBlock{"image/png", {}, "AA", {}}}, Raw{j(R"({"x":1})"), {}},
        Finish{FinishReason::Unknown, {}, {}}},
       R"({"candidates":[{"content":{"role":"model","parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}}]},"finishReason":"FINISH_REASON_UNSPECIFIED"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(response::encode_response(c.events)), c.body);
}

// The body has to be in the encoder's own form for the texts to match: its member order, an id on
// the call and a stored signature. On the way, STOP becomes tool_call because of the call and is
// written as STOP again. The text "a" travels in a start, a delta and a stop, yet must come back
// once.
TEST(GeminiEncodeResponseTest, DecodedAnswerEncodesBack) {
  std::string_view body =
      R"({"responseId":"r","candidates":[{"content":{"role":"model","parts":[{"text":"a"},)"
      R"({"functionCall":{"id":"c","name":"f","args":{"k":[1,2]}},"thoughtSignature":"sig"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":3},"modelVersion":"g"})";
  auto events = response::decode_response(j(body));
  // Stops the test here on a decode error, since the next line dereferences the result.
  ASSERT_TRUE(events);
  EXPECT_EQ(compact(response::encode_response(*events)), body);
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
