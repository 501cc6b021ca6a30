/*
 * Checks the decoder from JSON text to neutral values: whole request bodies, single input items,
 * single output items and the stream bookkeeping. The helpers input_item and output_events read
 * one item's text into a ResponsesItem and run it through the decoder, so most cases are table
 * rows pairing JSON with the value or events expected. Request tests call decode_request, so they
 * pass through the direct read or the record, whichever the body leads to. The bookkeeping test
 * uses one StreamState throughout, and its steps depend on their order.
 */
#include "qb-ai-api-bridge/openai_responses/decode.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/neutral/test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Finish;
using neutral::HostedToolKind;
using neutral::MessageStart;
using neutral::Raw;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using neutral::testing::message;
using wire::testing::compact;
using wire::testing::j;

// Reads one item through its record and decodes it. An item the record refuses becomes a marker
// RawItem that matches no expected row, so a mistyped case shows up as a failed comparison instead
// of a crash.
BridgeMessage input_item(std::string_view item) {
  auto read = ResponsesItem::deserialize(j(item));
  if (!read) return RawItem{Json("unreadable test item")};
  return openai_responses::request::decode_input_item(*read);
}

TEST(ResponsesDecodeRequestTest, AStringInputIsOneUserMessage) {
  Json body = j(R"({"input":"hello"})");
  // The body is passed as a copy, so that it can be compared with raw_body below.
  auto request = openai_responses::request::decode_request(body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->source_api_type, ApiType::OpenAiResponses);
  EXPECT_EQ(request->raw_body, body);
  // Members absent from the body stay unset or false instead of getting invented defaults.
  EXPECT_FALSE(request->model || request->stream || request->tool_choice || request->reasoning);
  EXPECT_TRUE(request->system.empty() && request->tools.empty() && request->hosted_tools.empty());
  ASSERT_EQ(request->messages.size(), 1u);
  EXPECT_EQ(request->messages[0], BridgeMessage(message(Role::User, {TextBlock{"hello"}})));
}

TEST(ResponsesDecodeRequestTest, CarriesSettingsToolsAndChoices) {
  auto request = openai_responses::request::decode_request(j(R"({
      "model": "gpt", "instructions": "be brief", "stream": true, "temperature": 0.5,
      "top_p": 1, "max_output_tokens": 64, "metadata": {"a": 1},
      "reasoning": {"effort": "low", "summary": "auto", "generate_summary": "x"},
      "tools": [{"type": "function", "name": "f", "parameters": {"type": "object"}},
                {"type": "web_search_preview"}, {"type": "mystery"}, 7],
      "tool_choice": {"type": "web_search_preview"}})"));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->model, "gpt");
  EXPECT_TRUE(request->stream);
  EXPECT_EQ(request->temperature, 0.5);
  // The integer 1 in the body is read as a floating-point value.
  EXPECT_EQ(request->top_p, 1.0);
  EXPECT_EQ(request->max_output_tokens, 64u);
  EXPECT_EQ(request->system, std::vector<ContentBlock>{TextBlock{"be brief"}});
  // A tool that neither reading takes is dropped.
  ASSERT_EQ(request->tools.size(), 1u);
  EXPECT_EQ(request->tools[0].name, "f");
  // Only the web search entry is hosted. The choice below names the same type and so becomes a
  // hosted choice, not a function.
  ASSERT_EQ(request->hosted_tools.size(), 1u);
  EXPECT_EQ(request->tool_choice, ToolChoice::hosted_tool(HostedToolKind::WebSearch));
  ReasoningSettings reasoning;
  reasoning.effort = "low";
  // "summary" is in the body but not expected here: only members without a field of their own in
  // the reasoning record become extensions.
  reasoning.extensions = {{"generate_summary", "x"}};
  EXPECT_EQ(request->reasoning, reasoning);
  // "metadata" does not land in the extensions; it remains available in raw_body.
  EXPECT_TRUE(request->extensions.empty());
}

TEST(ResponsesDecodeRequestTest, FailsOnlyOnAnUnreadableBody) {
  // Both bodies end on the record path, whose reader words the error; the comparison covers the
  // full text, prefix included. A null "tools" is an error, while the other tests show that a body
  // without the member is fine.
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid request: invalid type: sequence, expected struct ResponsesRequest"},
      {R"({"tools":null})", "invalid request: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto request = openai_responses::request::decode_request(j(c.body));
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().kind(), BridgeError::Kind::InvalidRequest);
    EXPECT_EQ(request.error().message(), c.error);
  }
  // A tool choice that means nothing here is dropped, and the request still succeeds.
  for (std::string_view choice : {R"("other")", "5", "null"}) {
    auto request = openai_responses::request::decode_request(
        j(R"({"tool_choice":)" + std::string(choice) + "}"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->tool_choice, std::nullopt) << choice;
  }
  // "function" names no hosted tool, so this choice goes through convert_tool_choice and keeps the
  // function's name.
  EXPECT_EQ(openai_responses::request::decode_request(
                j(R"({"tool_choice":{"type":"function","name":"f"}})"))
                ->tool_choice,
            ToolChoice::function("f"));
  EXPECT_FALSE(openai_responses::request::decode_request(j(R"({"stream":false})"))->stream);
}

TEST(ResponsesDecodeRequestTest, InputItemsByType) {
  ToolResultItem mixed;
  mixed.tool_call_id = "c";
  // The list holds a bare string, so it does not read as content parts and each element is kept as
  // an unknown block.
  mixed.content = {UnknownBlock{"a"}, UnknownBlock{j(R"({"b":1})")}};
  ToolResultItem text_output;
  text_output.tool_call_id = "id9";
  text_output.content = {TextBlock{"ok"}};
  ReasoningItem reasoning;
  reasoning.id = "rs";
  // Joined from a "reasoning_text" part "a" and an "output_text" part "bc"; the summary text "no"
  // must not appear, because the content has text.
  reasoning.text = "abc";
  ReasoningItem summary_only;
  // With no content the summary texts are joined, including the second one, which has no "type".
  summary_only.text = "s1s2";
  summary_only.encrypted = "e";
  // The rows cover the fallbacks as well as the plain forms: an unknown role becomes the user's, a
  // message without a role stays raw, "id" stands in for a missing "call_id", and arguments that
  // do not parse become null. The last row checks that an item of another type keeps all its
  // members, a null one included.
  struct Case {
    std::string_view item;
    BridgeMessage element;
  } cases[] = {
      {R"({"role":"assistant","content":"x"})", message(Role::Assistant, {TextBlock{"x"}})},
      {R"({"type":"message","role":"critic","id":"m1"})", message(Role::User, {}, "m1")},
      {R"({"type":"message","content":"x"})", RawItem{j(R"({"type":"message","content":"x"})")}},
      {R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"q\":1}"})",
       ToolCallItem{"c", "f", j(R"({"q":1})"), {}}},
      {R"({"type":"function_call","id":"i","arguments":"not json"})",
       ToolCallItem{"i", "", nullptr, {}}},
      {R"({"type":"function_call","arguments":"  "})", ToolCallItem{"", "", nullptr, {}}},
      {R"({"type":"function_call","arguments":[1]})", ToolCallItem{"", "", j("[1]"), {}}},
      {R"({"type":"function_call_output","call_id":"c","output":["a",{"b":1}]})", mixed},
      {R"({"type":"function_call_output","id":"id9","output":"ok","status":"x"})", text_output},
      {R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"no"}],
          "content":[{"type":"reasoning_text","text":"a"},{"type":"output_text","text":"bc"}]})",
       reasoning},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s1"},{"text":"s2"}],"encrypted_content":"e"})",
       summary_only},
      {R"({"status":null,"type":"item_reference","id":"x","z":1})",
       RawItem{j(R"({"id":"x","type":"item_reference","status":null,"z":1})")}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_item(c.item), c.element) << c.item;

  // A list holding a string is one held value.
  auto request = openai_responses::request::decode_request(j(R"({"input":[{"role":"user"},"x"]})"));
  ASSERT_TRUE(request);
  // The first item could be decoded alone, yet it must not appear as a message of its own: the
  // string "x" sends the whole body to the record path, and nothing from the first attempt may
  // remain.
  ASSERT_EQ(request->messages.size(), 1u);
  EXPECT_EQ(request->messages[0], BridgeMessage(RawItem{j(R"([{"role":"user"},"x"])")}));
}

// Runs one output item through the overload without a StreamState, so message blocks are numbered
// by position and a reasoning block by `index`. An item the record refuses gives an empty list.
std::vector<BridgeStreamEvent> output_events(std::optional<std::string> response_id,
                                             std::uint64_t index, std::string_view item) {
  std::vector<BridgeStreamEvent> events;
  auto read = ResponsesItem::deserialize(j(item));
  if (read) openai_responses::decode_output_item(events, response_id, index, *read);
  return events;
}

TEST(ResponsesOutputItemTest, MessagesGetAnIdAndWholeBlocks) {
  auto events = output_events("resp_9", 2,
                              R"({"type":"message","role":"assistant","content":[
      {"type":"output_text","text":"hi"},{"type":"refusal","refusal":"no"}]})");
  Json refusal = j(R"({"type":"refusal","refusal":"no"})");
  // The message has no id, so one is made from the response id and output index 2, while its
  // blocks still count from 0. The text block has a delta between start and stop; the refusal,
  // held as an unknown block, has only the two.
  std::vector<BridgeStreamEvent> want{
      MessageStart{Role::Assistant, "resp_9:2", {}},
      ContentBlockStart{0, TextBlock{"hi"}},
      TextDelta{0, "hi"},
      ContentBlockStop{0, TextBlock{"hi"}},
      ContentBlockStart{1, UnknownBlock{refusal}},
      ContentBlockStop{1, UnknownBlock{refusal}},
      Finish{},
  };
  EXPECT_EQ(events, want);
  // With neither a response id nor an item id the made-up id starts with "response". The unknown
  // role "oracle" becomes the assistant, and without content only the start and the Finish remain.
  auto anonymous = output_events(std::nullopt, 2, R"({"role":"oracle"})");
  ASSERT_EQ(anonymous.size(), 2u);
  EXPECT_EQ(std::get<MessageStart>(anonymous[0]),
            (MessageStart{Role::Assistant, "response:2", {}}));
}

TEST(ResponsesOutputItemTest, CallsReasoningAndOtherItems) {
  using Events = std::vector<BridgeStreamEvent>;
  ReasoningBlock reasoning;
  reasoning.text = "why";
  // Among the rows: object arguments become compact text, null arguments an empty string, and a
  // missing name stays unset. Reasoning with neither text nor encrypted content gives no events,
  // and reasoning at output 3 uses 3 as its block index. A message without a role and an item of
  // another type are passed on raw.
  struct Case {
    std::uint64_t index;
    std::string_view item;
    Events events;
  } cases[] = {
      {0, R"({"type":"function_call","id":"fc","name":"f","arguments":{"a": 1}})",
       Events{ToolCallDelta{"f", "fc", R"({"a":1})"}}},
      {0, R"({"type":"function_call","call_id":"c","arguments":null})",
       Events{ToolCallDelta{std::nullopt, "c", ""}}},
      {0, R"({"type":"reasoning","content":[{"type":"x"}]})", Events{}},
      {3, R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"why"}]})",
       Events{ContentBlockStart{3, reasoning}, ReasoningDelta{3, "why"},
              ContentBlockStop{3, reasoning}}},
      {0, R"({"type":"message","content":"x"})",
       Events{Raw{j(R"({"type":"message","content":"x"})"), {}}}},
      {0, R"({"output":"o","type":"function_call_output"})",
       Events{Raw{j(R"({"type":"function_call_output","output":"o"})"), {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_events("r", c.index, c.item), c.events) << c.item;
}

TEST(ResponsesStreamBookkeepingTest, IndexesClosesAndToolKeys) {
  StreamState state;
  // New pairs take 0, 1 and 2 in the order asked for, and the repeated pair (0,0) gets its first
  // index back, so four calls leave the counter at 3.
  EXPECT_EQ(openai_responses::stream::state_index_for(state, 0, 0), 0u);
  EXPECT_EQ(openai_responses::stream::state_index_for(state, 1, 0), 1u);
  EXPECT_EQ(openai_responses::stream::state_index_for(state, 0, 0), 0u);
  EXPECT_EQ(openai_responses::stream::state_index_for(state, 0, 1), 2u);
  EXPECT_EQ(*state.get("responses_next_content_index"), Json(3));

  std::vector<BridgeStreamEvent> events;
  // Each close is made twice and must add one event. For the content the first block, "a", is kept
  // and "b" is ignored.
  openai_responses::stream::close_message(events, state, 4);
  openai_responses::stream::close_message(events, state, 4);
  openai_responses::stream::close_content(events, state, 1, TextBlock{"a"});
  openai_responses::stream::close_content(events, state, 1, TextBlock{"b"});
  EXPECT_EQ(events,
            (std::vector<BridgeStreamEvent>{Finish{}, ContentBlockStop{1, TextBlock{"a"}}}));

  // Dereferences the read result without a check, so the texts given to it must be readable items.
  auto item = [](std::string_view text) { return *ResponsesItem::deserialize(j(text)); };
  // The item has no id, so its key is built from output index 5, and the call id and name are
  // filed under that key.
  openai_responses::stream::record_function_call_item(
      state, 5, item(R"({"type":"function_call","call_id":"c","name":"f"})"));
  EXPECT_EQ(*state.get("response_tool_item_for_output:5"), Json("function_call_item_5"));
  EXPECT_EQ(*state.get("response_tool_call_id:function_call_item_5"), Json("c"));
  EXPECT_EQ(*state.get("response_tool_name:function_call_item_5"), Json("f"));
  // Here the id serves as both item key and call id, and the empty name leaves no entry.
  openai_responses::stream::record_function_call_item(
      state, 6, item(R"({"type":"function_call","id":"fc","name":""})"));
  EXPECT_EQ(*state.get("response_tool_call_id:fc"), Json("fc"));
  EXPECT_EQ(state.get("response_tool_name:fc"), nullptr);
  // Without a type the item is not taken for a function call, although it has an id, so nothing is
  // recorded for output 7.
  openai_responses::stream::record_function_call_item(state, 7, item(R"({"id":"x"})"));
  EXPECT_EQ(state.get("response_tool_item_for_output:7"), nullptr);
  EXPECT_EQ(openai_responses::function_call_type(), "function_call");
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses
