/*
 * Checks the conversions in both directions with tables of inputs and expected results. Inbound
 * cases read JSON through its record, convert it and compare the serialized neutral form; outbound
 * cases build neutral blocks by hand and compare the rendered Anthropic JSON. The last tests run
 * whole bodies through decode_response and compare events, usage, finish reasons and error
 * messages. Block comparisons are made on compact text, so member order matters as well as the
 * values.
 */
#include "qb-ai-api-bridge/anthropic_messages/blocks.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Extensions;
using neutral::FileBlock;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ImageBlock;
using neutral::MessageStart;
using neutral::ReasoningBlock;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::ToolResultBlock;
using neutral::UnknownBlock;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// An unreadable block is returned as a message instead of failing at once, so the mismatch in the
// table shows the reader's error.
std::string neutral(std::string_view block) {
  auto read = AnthropicContentBlock::deserialize(j(block));
  if (!read) return "unreadable: " + read.error();
  return compact(serialize(anthropic_messages::content_block_to_neutral(*read)));
}

// Besides the plain kinds, the rows fix the selection rules: a url of 5 blocks image_url, a title
// of 3 blocks filename, and name is used when both title and filename are missing. Inside tool
// results the string "hello" and the object without a type become unknown blocks beside converted
// neighbours. The redacted_thinking row shows the order of a written-back record: type and name
// first, then the extra members a and data.
TEST(AnthropicToNeutralTest, BlocksByType) {
  // Unset optional fields and a false error flag do not appear in the expected text, so each row
  // also checks that nothing was made up.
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
  // The input block is printed with a mismatch, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(neutral(c.block), c.neutral) << c.block;
}

// An empty string is still one text block and null is one unknown block; of these cases only the
// missing system value gives an empty list.
TEST(AnthropicToNeutralTest, ContentAndSystemValues) {
  // Joins the list into one array, so the number and order of blocks are compared along with their
  // contents.
  auto blocks = [](const std::vector<ContentBlock>& list) {
    Json out = Json::array();
    for (const auto& b : list) out.push_back(serialize(b));
    return compact(out);
  };
  EXPECT_EQ(
      blocks(anthropic_messages::content_to_blocks(AnthropicContent::deserialize(j(R"("")")))),
      R"([{"type":"text","text":""}])");
  EXPECT_EQ(blocks(anthropic_messages::content_to_blocks(AnthropicContent::deserialize(j("null")))),
            R"([{"type":"unknown","raw":null}])");
  EXPECT_EQ(blocks(anthropic_messages::system_to_blocks(AnthropicSystem::deserialize(
                j(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")))),
            R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  EXPECT_EQ(blocks(anthropic_messages::system_to_blocks(std::nullopt)), "[]");
}

// The parameter is a const reference, so these rows run the copying overload of
// content_block_json, not the one that takes the block over.
std::string rendered(const ContentBlock& block) {
  return compact(anthropic_messages::content_block_json(block));
}

// The braces fill the members by position: media type, url, data, extensions. Three of them have
// the same type, so a swapped pair would still compile.
ImageBlock image(std::optional<std::string> media_type, std::optional<std::string> url,
                 std::optional<std::string> data, Extensions extensions = {}) {
  return {std::move(media_type), std::move(url), std::move(data), std::move(extensions)};
}

// The parameter order differs from the member order: the filename is the second member but the
// last parameter, so rows without a name can leave it out.
FileBlock file(std::optional<std::string> media_type, std::optional<std::string> url,
               std::optional<std::string> data, Extensions extensions = {},
               std::optional<std::string> filename = std::nullopt) {
  return {std::move(media_type), std::move(filename), std::move(url), std::move(data),
          std::move(extensions)};
}

// The call id is fixed at "t", so the rows differ only in content and error flag.
ToolResultBlock result(std::vector<ContentBlock> content, bool is_error = false) {
  ToolResultBlock out;
  out.tool_call_id = "t";
  out.content = std::move(content);
  out.is_error = is_error;
  return out;
}

// The rows follow the branches of the renderer. The extension k of the first tool call must not
// show up in the output. An empty tool result gives [] and a lone text gives a string, and the
// nested result applies that rule again at its own level. The image rows with a data extension
// show it filling a missing value in one case and replacing "AA" in the other. The last two rows
// show the double wrapping of payloads that do not read as a block.
TEST(NeutralToAnthropicTest, BlocksByVariant) {
  // Blocks are built directly, so a row can set competing fields, such as a url together with
  // data, to show which one wins.
  struct Case {
    ContentBlock block;
    std::string_view anthropic;
  } cases[] = {
      {TextBlock{""}, R"({"type":"text","text":""})"},
      {ToolCallBlock{"c", "f", j(R"({"a":1})"), {{"k", Json(1)}}},
       R"({"type":"tool_use","id":"c","name":"f","input":{"a":1}})"},
      // arguments that never parsed stay a string
      {ToolCallBlock{"c", "f", Json("{\"a\""), {}},
       R"({"type":"tool_use","id":"c","name":"f","input":"{\"a\""})"},
      {ReasoningBlock{}, R"({"type":"thinking"})"},
      {ReasoningBlock{"t", "sig", {}}, R"({"type":"thinking","thinking":"t","signature":"sig"})"},
      {result({TextBlock{"ok"}}), R"({"type":"tool_result","tool_use_id":"t","content":"ok"})"},
      {result({image("image/png", {}, "AA")}, true),
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}],"is_error":true})"},
      {result({}), R"({"type":"tool_result","tool_use_id":"t","content":[]})"},
      {result({TextBlock{"a"}, result({TextBlock{"n"}})}),
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":"n"}]})"},
      // images: a url wins; a data URL is not taken apart; extensions go into the source
      {image("image/png", "https://x/i.png", "AA"),
       R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}})"},
      // a base64 data URL as the url goes inline with the URL's media type
      {image("image/gif", "data:image/png;base64,AA", {}),
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}})"},
      {image({}, "data:image/svg+xml,<svg/>", {}),
       R"({"type":"image","source":{"type":"url","url":"data:image/svg+xml,<svg/>"}})"},
      {image({}, {}, "data:image/png;base64,AA"),
       R"({"type":"image","source":{"type":"base64","data":"data:image/png;base64,AA"}})"},
      {image("image/gif", {}, {}, {{"cache", Json(true)}, {"data", Json("X")}}),
       R"({"type":"image","source":{"type":"base64","media_type":"image/gif","cache":true,"data":"X"}})"},
      {image("image/gif", {}, "AA", {{"data", Json("X")}}),
       R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"X"}})"},
      // documents: a string file id, then a url, then base64 from a data URL
      {file({}, "u", "AA", {{"file_id", Json("f1")}}, "a.pdf"),
       R"({"type":"document","source":{"type":"file","file_id":"f1"},"title":"a.pdf"})"},
      {file({}, "u", {}, {{"file_id", Json(5)}}),
       R"({"type":"document","source":{"type":"url","url":"u"}})"},
      {file({}, {}, "data:application/pdf;base64,JVBE"),
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})"},
      {file("text/plain", {}, "data:application/pdf;base64,JVBE"),
       R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"JVBE"}})"},
      {file("", {}, "data:application/pdf,x"),
       R"({"type":"document","source":{"type":"base64","media_type":"","data":"x"}})"},
      {file({}, {}, "data:,payload,more"),
       R"({"type":"document","source":{"type":"base64","data":"payload,more"}})"},
      {file({}, {}, "data:text/plain"),
       R"({"type":"document","source":{"type":"base64","data":"data:text/plain"}})"},
      {file({}, {}, {}), R"({"type":"document","source":{"type":"base64","data":""}})"},
      // unknown blocks: an Anthropic block comes back as it was, anything else is wrapped
      {UnknownBlock{j(R"({"type":"text","text":"x"})")}, R"({"type":"text","text":"x"})"},
      {UnknownBlock{j(R"({"type":"redacted_thinking","data":"zz"})")},
       R"({"type":"redacted_thinking","data":"zz"})"},
      {UnknownBlock{j(R"("s")")}, R"({"type":"unknown","raw":{"type":"unknown","raw":"s"}})"},
      {UnknownBlock{j(R"({"type":3})")},
       R"({"type":"unknown","raw":{"type":"unknown","raw":{"type":3}}})"},
  };
  // The expected JSON doubles as the row's label when a comparison fails.
  for (const auto& c : cases) EXPECT_EQ(rendered(c.block), c.anthropic) << c.anthropic;
}

// An empty object is a readable response. It gives no content events, just the two opening and two
// closing ones, with neither a finish reason nor usage.
TEST(AnthropicDecodeResponseTest, AnEmptyBodyGivesTheFourFramingEvents) {
  auto events = anthropic_messages::response::decode_response(j("{}"));
  // Stops the test on an error result, because dereferencing an expected that holds an error is
  // undefined behaviour.
  ASSERT_TRUE(events);
  // ResponseStart has no id here while MessageStart carries the fallback id, so the two must not
  // be filled from the same value.
  EXPECT_EQ(*events, (std::vector<BridgeStreamEvent>{
                         ResponseStart{}, MessageStart{Role::Assistant, "anthropic_message", {}},
                         Finish{}, Done{}}));
}

// A full body with a text block and a tool call. The role "system" is kept as sent, which shows
// that the assistant role is only a fallback.
TEST(AnthropicDecodeResponseTest, BlocksUsageAndFinishReason) {
  auto events = anthropic_messages::response::decode_response(j(R"({"id":"msg_1","model":"claude",
      "role":"system","stop_reason":"tool_use","content":[{"type":"text","text":"hi"},
      {"type":"tool_use","id":"t","name":"f","input":{}}],
      "usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3}})"));
  ASSERT_TRUE(events);
  // Input is 10 plus 5 cache read tokens, which makes 15; with 3 output tokens the total is 18.
  Usage usage{15, 3, 18};
  // The same complete call is expected in the start and in the stop event; between them the empty
  // input travels as the text "{}".
  ToolCallBlock call{"t", "f", Json::object(), {}};
  // Compares the whole ordered list of ten events: two opening, three for each of the two blocks,
  // two closing. The text events carry index 0 and the call's start and stop index 1, while its
  // delta names the call by name and id.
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

// The usage rows check that cache counts without input tokens leave input and total unset. In the
// last row the input is already the largest 64-bit count, so adding 2 and then 1 output token must
// leave both sums at that limit.
TEST(AnthropicDecodeResponseTest, UsageAndStopReasonTables) {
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
    // The row's usage is the body's only member, so the result is the bare framing events.
    auto events = anthropic_messages::response::decode_response(
        j(R"({"usage":)" + std::string(c.usage) + "}"));
    ASSERT_TRUE(events) << c.usage;
    // Done is the last event. Comparing its optional usage with a plain Usage also requires it to
    // be set, so the row "{}" expects a usage without counts, not a missing one.
    EXPECT_EQ(std::get<Done>(events->back()).usage, c.want) << c.usage;
  }
  // The stop value is JSON text, so a row can be a quoted string or a bare null. Null must leave
  // the reason unset, which differs from Unknown for "pause_turn".
  struct StopCase {
    std::string_view stop;
    std::optional<FinishReason> want;
  } stops[] = {
      {R"("end_turn")", FinishReason::Stop},
      {R"("stop_sequence")", FinishReason::Stop},
      {R"("max_tokens")", FinishReason::Length},
      {R"("tool_use")", FinishReason::ToolCall},
      {R"("refusal")", FinishReason::ContentFilter},
      {R"("pause_turn")", FinishReason::Unknown},
      {"null", std::nullopt},
  };
  for (const auto& c : stops) {
    auto events = anthropic_messages::response::decode_response(
        j(R"({"role":"critic","stop_reason":)" + std::string(c.stop) + "}"));
    ASSERT_TRUE(events) << c.stop;
    // "critic" is not a known role, so the fallback applies. Positions 1 and 2 are fixed because
    // the body has no content: response start, message start, finish, done. With a block in
    // between, std::get would throw on the wrong event type.
    EXPECT_EQ(std::get<MessageStart>((*events)[1]).role, Role::Assistant);
    EXPECT_EQ(std::get<Finish>((*events)[2]).reason, c.want) << c.stop;
  }
}

// The rows fail at different depths: the body is not an object, content is null instead of a list,
// and a block lacks its type. The last one shows that a bad block fails the whole response, while
// inside a tool result it would become an unknown block.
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
    // error() may be called only when there is no value, so a body that reads after all must end
    // the test here.
    ASSERT_FALSE(events) << c.body;
    EXPECT_EQ(events.error().kind(), BridgeError::Kind::InvalidResponse);
    // The whole message is compared, the "invalid response: " prefix and the reader's own text, so
    // rewording an error in the reader breaks these rows too.
    EXPECT_EQ(events.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
