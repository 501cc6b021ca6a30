/*
 * Checks the reading and writing of the body records against literal JSON. Most tests walk a table
 * of cases, parse each with j, read it into a record and compare either the fields or the compact
 * text written back. Since compact text keeps the order of keys, these comparisons also pin the
 * order of writing. Error texts are compared word for word.
 */
#include "qb-ai-api-bridge/anthropic_messages/bodies.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::anthropic_messages {
namespace {

using json::Json;
using neutral::Extensions;
using neutral::ReasoningSettings;
using wire::testing::compact;
using wire::testing::j;

// Guards the agreement between take_block_json and serialize(), which build the same block by
// separate code. The case with "cache_control" goes through the fallback for unnamed keys, the
// "tool_use" case through the member-by-member path.
TEST(AnthropicContentTest, ContentGivenUpWritesAsContentKept) {
  // Read content written both ways: from a kept value (copied) and from one given up (taken
  // over), with named fields in every place, other keys and a key of a named field among them.
  const std::string_view cases[] = {
      R"("plain")",
      R"({"not":"blocks"})",
      R"([{"type":"text","text":"a"},{"text":"b","type":"text","cache_control":{"type":"ephemeral"}}])",
      R"([{"type":"tool_use","id":"t","name":"f","input":null},{"type":"tool_use","input":{"a":[1]},"id":"u"}])",
      R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"r"}],"is_error":true},{"content":"s","type":"tool_result"}])",
      R"([{"type":"thinking","thinking":"th","signature":"sig"},{"type":"image","source":{"type":"url","url":"u"}}])",
      R"([{"type":"redacted_thinking","data":"d"},{"type":"x","zz":1,"aa":2}])",
  };
  for (std::string_view text : cases) {
    AnthropicContent content = AnthropicContent::deserialize(j(text));
    // The copying write has to come first, because the next one moves the content's parts away.
    const std::string kept = compact(content.into_json());
    EXPECT_EQ(compact(std::move(content).into_json()), kept) << text;
  }
}

TEST(AnthropicRequestTest, ReadsFieldsAndSystemForms) {
  auto request = AnthropicMessagesRequest::deserialize(j(R"({"model":"c","max_tokens":null,
      "temperature":1,"stream":false,"thinking":{"type":"enabled"},"metadata":{"u":1},
      "messages":[{"role":"user","content":null},{"role":"assistant","content":[{"type":"text","text":"a"}],"x":1}]})"));
  ASSERT_TRUE(request) << request.error();
  // A null "max_tokens" reads the same as a missing one.
  EXPECT_EQ(request->max_tokens, std::nullopt);
  EXPECT_EQ(request->temperature, 1.0);
  EXPECT_EQ(compact(*request->thinking), R"({"type":"enabled"})");
  // Metadata has no field in the record, so it is the one key expected here; a named key turning
  // up would mean its table entry was lost.
  EXPECT_EQ(compact(Json(request->extra)), R"({"metadata":{"u":1}})");
  ASSERT_EQ(request->messages.size(), 2u);
  // Null is neither a string nor a list of blocks, so it falls through to the raw form at index 2.
  EXPECT_EQ(request->messages[0].content.index(), 2u);
  EXPECT_EQ(compact(request->messages[0].content.into_json()), "null");
  EXPECT_EQ(compact(Json(request->messages[1].extra)), R"({"x":1})");

  struct Case {
    std::string_view system;
    // Index of the variant alternative expected: 0 for a string, 1 for a list of blocks, 2 for raw
    // JSON. The empty list counts as blocks, while one element without a "type" turns the whole
    // list into raw JSON.
    std::size_t form;  // Text, Blocks, Other
  } systems[] = {{R"("")", 0},
                 {"[]", 1},
                 {R"([{"type":"text","text":"s"}])", 1},
                 {R"([{"text":"s"}])", 2},
                 {"5", 2}};
  for (const auto& c : systems) {
    auto read =
        AnthropicMessagesRequest::deserialize(j(R"({"system":)" + std::string(c.system) + "}"));
    ASSERT_TRUE(read) << c.system;
    EXPECT_EQ(read->system->index(), c.form) << c.system;
    // Whatever form was chosen, writing it back must give the JSON that was read.
    EXPECT_EQ(compact(read->system->into_json()), compact(j(c.system)));
  }
  // Unlike a message's null content, a null system leaves the optional empty and does not reach
  // the raw form.
  EXPECT_FALSE(AnthropicMessagesRequest::deserialize(j(R"({"system":null})"))->system);
}

// The exact words matter because decode_request_by_record hands them on in its InvalidRequest
// error. The cases cover null lists, numbers out of range or of the wrong kind, a missing or null
// required key, and a wrong outer shape.
TEST(AnthropicRequestTest, ReadErrors) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"tools":null})", "invalid type: null, expected a sequence"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"stream":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"top_p":"x"})", R"(invalid type: string "x", expected f64)"},
      {R"({"messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"messages":[{"role":null,"content":"x"}]})", "invalid type: null, expected a string"},
      {R"({"messages":[[]]})", "invalid type: sequence, expected struct AnthropicMessage"},
      {"[]", "invalid type: sequence, expected struct AnthropicMessagesRequest"},
  };
  for (const auto& c : cases) {
    auto read = AnthropicMessagesRequest::deserialize(j(c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
}

// Input keys are given out of order to show that the named fields are written in the order of the
// table, with the unnamed ones after them in key order: "title" before "is_error" on input comes
// out as "is_error" before "title".
TEST(AnthropicBlockTest, ReadsAndWritesInDeclarationOrder) {
  struct Case {
    std::string_view block;
    std::string_view written;
  } cases[] = {
      {R"({"input":{"q":1},"name":"f","id":"t","type":"tool_use"})",
       R"({"type":"tool_use","id":"t","name":"f","input":{"q":1}})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true,"title":"x"})",
       R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true,"title":"x"})"},
      {R"({"title":"x","is_error":true,"content":"ok","tool_use_id":"t","type":"tool_result"})",
       R"({"type":"tool_result","tool_use_id":"t","content":"ok","is_error":true,"title":"x"})"},
      {R"({"type":"text","text":null})", R"({"type":"text"})"},
      {R"({"signature":"s","thinking":"t","type":"thinking"})",
       R"({"type":"thinking","thinking":"t","signature":"s"})"},
  };
  for (const auto& c : cases) {
    auto read = AnthropicContentBlock::deserialize(j(c.block));
    ASSERT_TRUE(read) << c.block << ": " << read.error();
    EXPECT_EQ(compact(read->serialize()), c.written);
  }
  // The type must be a string; a number is not converted.
  EXPECT_EQ(AnthropicContentBlock::deserialize(j(R"({"type":1})")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(AnthropicContentBlock::deserialize(j(R"({"text":"x"})")).error(),
            "missing field `type`");
}

// Covers what the upstream sends: whole responses, stream events and the deltas inside them.
TEST(AnthropicResponseTest, ResponsesEventsAndDeltas) {
  auto response = AnthropicMessagesResponse::deserialize(j(R"({"type":"message","id":"m",
      "content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,
      "usage":{"input_tokens":3,"output_tokens":1,"service_tier":"standard"}})"));
  ASSERT_TRUE(response) << response.error();
  // The record has no field for the response's own type, so it has to survive here.
  EXPECT_EQ(compact(Json(response->extra)), R"({"type":"message"})");
  EXPECT_EQ(compact(Json(response->usage->extra)), R"({"service_tier":"standard"})");
  EXPECT_EQ(AnthropicMessagesResponse::deserialize(j(R"({"content":null})")).error(),
            "invalid type: null, expected a sequence");
  // A typed list has no raw form to fall back on, so the same element that a message's content
  // would tolerate is an error in a response.
  EXPECT_EQ(AnthropicMessagesResponse::deserialize(j(R"({"content":[{"text":"x"}]})")).error(),
            "missing field `type`");
  EXPECT_TRUE(AnthropicMessagesResponse::deserialize(j("{}"))->content.empty());

  auto event = AnthropicStreamEvent::deserialize(j(R"({"type":"content_block_delta","index":2,
      "delta":{"type":"signature_delta","signature":"s"}})"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->index, json::Usize{2});
  // The signature of a delta is reached through the unnamed keys, so code that reads it depends on
  // this placement.
  EXPECT_EQ(compact(Json(event->delta->extra)), R"({"signature":"s"})");
  auto error = AnthropicStreamEvent::deserialize(
      j(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(compact(error->extra.at("error")), R"({"type":"overloaded_error","message":"busy"})");
  // A negative index is an error of value and a string one an error of type, hence the two
  // different texts.
  EXPECT_EQ(AnthropicStreamEvent::deserialize(j(R"({"index":-1})")).error(),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(AnthropicStreamEvent::deserialize(j(R"({"index":"1"})")).error(),
            R"(invalid type: string "1", expected usize)");
  EXPECT_EQ(AnthropicStreamEvent::deserialize(j(R"({"message":[]})")).error(),
            "invalid type: sequence, expected struct AnthropicMessagesResponse");
}

// The budget and the type are judged separately: 2048.0 is no integer and gives no budget, yet the
// type beside it is kept. A bad member or a value that is no object gives empty settings, not an
// error.
TEST(AnthropicThinkingTest, ReadsBudgetAndType) {
  struct Case {
    std::string_view thinking;
    std::optional<std::uint64_t> budget;
    std::optional<std::string> type;
  } cases[] = {
      {R"({"type":"enabled","budget_tokens":2048})", 2048, "enabled"},
      {R"({"type":"enabled","budget_tokens":2048.0})", std::nullopt, "enabled"},
      {R"({"type":1,"budget_tokens":-5})", std::nullopt, std::nullopt},
      {R"({"budget_tokens":"10"})", std::nullopt, std::nullopt},
      {R"("x")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ReasoningSettings settings = anthropic_messages::request::decode_thinking(j(c.thinking));
    EXPECT_EQ(settings.budget_tokens, c.budget) << c.thinking;
    // An effort is not derived from the budget or the type.
    EXPECT_EQ(settings.effort, std::nullopt);
    // Comparing the whole map also shows that no other extension was added.
    Extensions want;
    if (c.type) want.emplace("anthropicThinkingType", *c.type);
    EXPECT_EQ(settings.extensions, want) << c.thinking;
  }
}

}  // namespace
}  // namespace qb::api_bridge::anthropic_messages
