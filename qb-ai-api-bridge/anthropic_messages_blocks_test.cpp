/*
 * Checks the conversion from Anthropic JSON to neutral blocks and events by feeding in literal
 * JSON and comparing the outcome. Single blocks and content values are compared as serialized
 * text, while whole responses are compared as event lists or by picking single events from them.
 * Tables hold the variants of one rule, and each table check prints its input on failure so that
 * the row can be found.
 */
#include "qb-ai-api-bridge/anthropic_messages_blocks.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire_test_support.h"

namespace qb::api_bridge {
namespace {

using wire::testing::compact;
using wire::testing::j;

// Runs one block through reading, conversion and serialization. A block that cannot be read gives
// a text with the reader's message, so the comparison fails with the cause in view and the empty
// result is not dereferenced.
std::string neutral(std::string_view block) {
  auto read = AnthropicContentBlock::deserialize(j(block));
  if (!read) return "unreadable: " + read.error();
  return compact(serialize(anthropic_messages::content_block_to_neutral(*read)));
}

// Besides one plain case per type, the rows pin down the edge rules: a present key of the wrong
// type blocks its fallback, missing text or ids become empty strings, null tool-result content
// gives no blocks, and a nested tool result is converted at each level. The last row shows that an
// unknown block holds the block as serialized again, with "name" ahead of "a" and "data", not the
// input in its own key order.
TEST(AnthropicToNeutralTest, BlocksByType) {
  struct Case {
    std::string_view block;
    std::string_view neutral;
  } cases[] = {
      {R"({"type":"text"})", R"({"type":"text","text":""})"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}})",
       R"({"type":"image","mediaType":"image/png","data":"AA"})"},
      {R"({"type":"image","source":{"url":5,"image_url":"x"}})", R"({"type":"image"})"},
      {R"({"type":"image","source":{"image_url":"x"}})", R"({"type":"image","url":"x"})"},
      {R"({"type":"image","source":"AA"})", R"({"type":"image"})"},
      {R"({"type":"document","source":{"file_url":"f","file_id":"id"},"title":3,"filename":"a"})",
       R"({"type":"file","url":"f","extensions":{"file_id":"id"}})"},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"AA"},"name":"n.pdf"})",
       R"({"type":"file","mediaType":"application/pdf","filename":"n.pdf","data":"AA"})"},
      {R"({"type":"document","source":{"url":"u","file_url":"f"},"filename":"a.txt"})",
       R"({"type":"file","filename":"a.txt","url":"u"})"},
      {R"({"type":"tool_use","name":"f"})",
       R"({"type":"tool_call","id":"","name":"f","arguments":null})"},
      {R"({"type":"tool_use","id":"t","name":"f","input":{"q":[1]}})",
       R"({"type":"tool_call","id":"t","name":"f","arguments":{"q":[1]}})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":["hello",{"type":"text","text":"x"}],"is_error":"yes"})",
       R"({"type":"tool_result","toolCallId":"t","content":[{"type":"unknown","raw":"hello"},{"type":"text","text":"x"}]})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":null,"is_error":true})",
       R"({"type":"tool_result","toolCallId":"t","isError":true})"},
      {R"({"type":"tool_result","content":3})",
       R"({"type":"tool_result","toolCallId":"","content":[{"type":"unknown","raw":3}]})"},
      {R"({"type":"tool_result","content":""})",
       R"({"type":"tool_result","toolCallId":"","content":[{"type":"text","text":""}]})"},
      {R"({"type":"tool_result","content":[{"type":"tool_result","content":[{"type":"image","source":{"url":"u"}}]},{"x":1}]})",
       R"({"type":"tool_result","toolCallId":"","content":[{"type":"tool_result","toolCallId":"","content":[{"type":"image","url":"u"}]},{"type":"unknown","raw":{"x":1}}]})"},
      {R"({"type":"thinking","signature":"s"})", R"({"type":"reasoning","encrypted":"s"})"},
      {R"({"type":"thinking","text":"t","thinking":"th"})", R"({"type":"reasoning","text":"th"})"},
      {R"({"type":"thinking","text":"t"})", R"({"type":"reasoning","text":"t"})"},
      {R"({"type":"redacted_thinking","data":"zz","a":1,"name":"n"})",
       R"({"type":"unknown","raw":{"type":"redacted_thinking","name":"n","a":1,"data":"zz"}})"},
  };
  // The comparison is on text, so key order in the expected strings matters as much as the values.
  for (const auto& c : cases) EXPECT_EQ(neutral(c.block), c.neutral) << c.block;
}

TEST(AnthropicToNeutralTest, ContentAndSystemValues) {
  // Collecting the blocks in one array lets a single comparison check their number and order as
  // well as their contents.
  auto blocks = [](const std::vector<ContentBlock>& list) {
    Json out = Json::array();
    for (const auto& b : list) out.push_back(serialize(b));
    return compact(out);
  };
  // An empty JSON string is still the string form, so it gives one empty text block and not an
  // empty list.
  EXPECT_EQ(
      blocks(anthropic_messages::content_to_blocks(AnthropicContent::deserialize(j(R"("")")))),
      R"([{"type":"text","text":""}])");
  // Null as message content is kept as an unknown block, unlike null tool-result content, which
  // gives no blocks.
  EXPECT_EQ(blocks(anthropic_messages::content_to_blocks(AnthropicContent::deserialize(j("null")))),
            R"([{"type":"unknown","raw":null}])");
  EXPECT_EQ(blocks(anthropic_messages::system_to_blocks(AnthropicSystem::deserialize(
                j(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")))),
            R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  // No system value at all gives an empty list.
  EXPECT_EQ(blocks(anthropic_messages::system_to_blocks(std::nullopt)), "[]");
}

// An empty object is a readable body, since every field may be missing. The placeholder id shows
// up in MessageStart only, and usage and finish reason stay empty.
TEST(AnthropicDecodeResponseTest, AnEmptyBodyGivesTheFourFramingEvents) {
  auto events = anthropic_messages::response::decode_response(j("{}"));
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, (std::vector<BridgeStreamEvent>{
                         ResponseStart{}, MessageStart{Role::Assistant, "anthropic_message", {}},
                         Finish{}, Done{}}));
}

// Follows one full response from start to end. The role "system" is one that parse_role accepts,
// so it is kept and not replaced by Assistant.
TEST(AnthropicDecodeResponseTest, BlocksUsageAndFinishReason) {
  auto events = anthropic_messages::response::decode_response(j(R"({"id":"msg_1","model":"claude",
      "role":"system","stop_reason":"tool_use","content":[{"type":"text","text":"hi"},
      {"type":"tool_use","id":"t","name":"f","input":{}}],
      "usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3}})"));
  // The list is dereferenced below, so the test has to stop here if decoding failed.
  ASSERT_TRUE(events);
  // Input is 10 plus 5 cache-read tokens, 15 in all; with 3 output tokens the total is 18. The
  // same usage is expected in both Finish and Done.
  Usage usage{15, 3, 18};
  ToolCallBlock call{"t", "f", Json::object(), {}};
  // Start and stop events both carry the whole block, with the delta between them. The text delta
  // refers to its block by index, while the tool-call delta carries the name, the id and the
  // arguments as text, here "{}" for an empty object.
  EXPECT_EQ(*events, (std::vector<BridgeStreamEvent>{
                         ResponseStart{"msg_1", "claude", {}},
                         MessageStart{Role::System, "msg_1", {}},
                         ContentBlockStart{0, TextBlock{"hi"}},
                         TextDelta{0, "hi"},
                         ContentBlockStop{0, TextBlock{"hi"}},
                         ContentBlockStart{1, call},
                         ToolCallDelta{"f", "t", "{}"},
                         ContentBlockStop{1, call},
                         Finish{FinishReason::ToolCall, usage, {}},
                         Done{usage, {}},
                     }));
}

TEST(AnthropicDecodeResponseTest, UsageAndStopReasonTables) {
  // The rows cover a full count, a missing output count, cache tokens without an input count, and
  // an empty usage object. In the second row 1 + 2 + 4 gives 7, but no total, because the output
  // count is missing.
  struct UsageCase {
    std::string_view usage;
    Usage want;
  } usages[] = {
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3})", {15, 3, 18}},
      {R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":4})",
       {7, std::nullopt, std::nullopt}},
      {R"({"output_tokens":3,"cache_read_input_tokens":5})", {std::nullopt, 3, std::nullopt}},
      {"{}", {}},
      // Sums stop at the largest count instead of wrapping.
      {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":2,"output_tokens":1})",
       {18446744073709551615u, 1, 18446744073709551615u}},
  };
  for (const auto& c : usages) {
    auto events = anthropic_messages::response::decode_response(
        j(R"({"usage":)" + std::string(c.usage) + "}"));
    ASSERT_TRUE(events) << c.usage;
    // Done closes the list, so the last event holds the usage. std::get would throw if another
    // event stood there.
    EXPECT_EQ(std::get<Done>(events->back()).usage, c.want) << c.usage;
  }
  // Each reason is JSON text, quotes included, so that the null row can sit in the same table.
  // Null leaves the reason empty, whereas an unlisted string gives Unknown.
  struct StopCase {
    std::string_view stop;
    std::optional<FinishReason> want;
  } stops[] = {
      {R"("end_turn")", FinishReason::Stop},     {R"("stop_sequence")", FinishReason::Stop},
      {R"("max_tokens")", FinishReason::Length}, {R"("tool_use")", FinishReason::ToolCall},
      {R"("refusal")", FinishReason::Unknown},   {"null", std::nullopt},
  };
  // The role "critic" is not a known one, so each pass also checks the fallback to Assistant.
  for (const auto& c : stops) {
    auto events = anthropic_messages::response::decode_response(
        j(R"({"role":"critic","stop_reason":)" + std::string(c.stop) + "}"));
    ASSERT_TRUE(events) << c.stop;
    EXPECT_EQ(std::get<MessageStart>((*events)[1]).role, Role::Assistant);
    // With no content there are no block events, which puts Finish right after MessageStart, at
    // position 2.
    EXPECT_EQ(std::get<Finish>((*events)[2]).reason, c.want) << c.stop;
  }
}

// A wrong top-level type, null content and a block without "type" each fail the whole response.
// Inside a tool result the same untyped block would only become an unknown block. The expected
// messages include the "invalid response: " prefix that precedes the reader's own text.
TEST(AnthropicDecodeResponseTest, UnreadableBodiesAreInvalidResponses) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid response: invalid type: sequence, expected struct AnthropicMessagesResponse"},
      {R"({"content":null})", "invalid response: invalid type: null, expected a sequence"},
      {R"({"content":[{"text":"x"}]})", "invalid response: missing field `type`"},
  };
  for (const auto& c : cases) {
    auto events = anthropic_messages::response::decode_response(j(c.body));
    ASSERT_FALSE(events) << c.body;
    EXPECT_EQ(events.error().kind(), BridgeError::Kind::InvalidResponse);
    EXPECT_EQ(events.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qb::api_bridge
