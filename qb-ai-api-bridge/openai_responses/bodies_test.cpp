/*
 * Checks the Responses records against literal JSON, covering accepted values, exact error texts
 * and the form written back. Error texts are compared in full because decoding passes the reader's
 * message on to the caller. Objects are compared as compact text, which also fixes the order of
 * their keys.
 */
#include "qb-ai-api-bridge/openai_responses/bodies.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses {
namespace {

using json::Json;
using wire::testing::compact;
using wire::testing::j;

// The body mixes nulls, an integer for a floating point member and unknown keys at two levels, so
// one read covers each of these rules.
TEST(ResponsesRequestTest, ReadsFieldsAndReportsReaderErrors) {
  auto read = ResponsesRequest::deserialize(j(R"({
      "model": "m", "input": null, "instructions": [{"type": "input_text", "text": "sys"}],
      "tools": [1], "stream": null, "temperature": 1, "max_output_tokens": 0,
      "reasoning": {"effort": "high", "summary": "auto", "x": [1]}, "store": false})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->input.has_value(), false);
  EXPECT_EQ(read->stream, std::nullopt);
  // The integer 1 in the body is accepted for a double.
  EXPECT_EQ(read->temperature, 1.0);
  // Zero must stay distinct from an unset limit.
  EXPECT_EQ(read->max_output_tokens, 0u);
  EXPECT_EQ(compact(Json(read->tools)), "[1]");
  EXPECT_EQ(read->reasoning->effort, "high");
  EXPECT_EQ(read->reasoning->summary, Json("auto"));
  // Unknown keys stay at their own level: "x" with the reasoning, "store" with the request.
  EXPECT_EQ(compact(Json(read->reasoning->extra)), R"({"x":[1]})");
  EXPECT_EQ(compact(Json(read->extra)), R"({"store":false})");
  EXPECT_TRUE(ResponsesRequest::deserialize(j(R"({"tools":[]})"))->tools.empty());

  // The messages separate a wrong type from a wrong value: -1 is an integer out of range, while
  // 1.5 is not an integer at all. 1e3 is read as floating point, so it is refused although it is a
  // whole number.
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct ResponsesRequest"},
      {R"("x")", R"(invalid type: string "x", expected struct ResponsesRequest)"},
      {R"({"tools":null})", "invalid type: null, expected a sequence"},
      {R"({"stream":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"max_output_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_output_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_output_tokens":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"reasoning":"high"})",
       R"(invalid type: string "high", expected struct OpenAiReasoning)"},
  };
  for (const auto& c : cases) {
    auto failed = ResponsesRequest::deserialize(j(c.body));
    // Must stop the test on success, since error() may only be called when there is no value.
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error(), c.error) << c.body;
  }
}

TEST(ResponsesInputTest, ReadsTheFirstFormThatFits) {
  struct Case {
    std::string_view input;
    // The position of the alternative in the variant, so reordering the alternatives breaks these
    // cases.
    std::size_t form;  // Text, Items, Null, Other
  } cases[] = {
      {R"("hi")", 0},
      {"[]", 1},
      {R"([{"type":"message","role":"user"}])", 1},
      {"null", 2},
      {"3", 3},
      {R"({"type":"message"})", 3},
      // One element that is not an item turns the whole list into one held value.
      {R"([{"role":"user"},"x"])", 3},
      {R"([{"id":5}])", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResponsesInput::deserialize(j(c.input)).index(), c.form) << c.input;
  }
}

// The input keys are deliberately out of order. The output follows the field table, then lists the
// extra keys with "encrypted_content" ahead of "status". The null call_id disappears, and the
// image given as a plain string comes back as an object with "url".
TEST(ResponsesItemTest, WritesNamedKeysThenExtraWithoutNulls) {
  auto item = ResponsesItem::deserialize(j(R"({"status":"done","output":[1,"a"],"arguments":{"q":1},
      "name":"f","call_id":null,"content":[{"type":"input_image","image_url":"u"}],"role":"user",
      "type":"x","id":"i","encrypted_content":"e"})"));
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(
      compact(item->serialize()),
      R"({"id":"i","type":"x","role":"user","content":[{"type":"input_image","image_url":{"url":"u"}}],"name":"f","arguments":{"q":1},"output":[1,"a"],"encrypted_content":"e","status":"done"})");
  // The message names the offending value and the expected type, but not the key.
  EXPECT_EQ(ResponsesItem::deserialize(j(R"({"id":5})")).error(),
            "invalid type: integer `5`, expected a string");
}

// Covers the upstream side: a full response, two output lists that must fail, and a stream event.
TEST(ResponsesResponseTest, ReadsOutputUsageAndStreamEvents) {
  auto response = ResponsesResponse::deserialize(j(R"({"id":"r","status":"completed",
      "output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],
      "usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7},"error":null,"object":"response"})"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->output.size(), 1u);
  EXPECT_EQ(response->usage->total_tokens, 7u);
  // The body holds an explicit null, which must not look like a reported error.
  EXPECT_EQ(response->error, std::nullopt);
  EXPECT_EQ(compact(Json(response->extra)), R"({"object":"response"})");
  // Null is refused here although a missing "output" would be accepted.
  EXPECT_EQ(ResponsesResponse::deserialize(j(R"({"output":null})")).error(),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(ResponsesResponse::deserialize(j(R"({"output":["x"]})")).error(),
            R"(invalid type: string "x", expected struct ResponsesItem)");

  auto event = ResponsesStreamEvent::deserialize(j(R"({"type":"response.output_text.delta",
      "sequence_number":4,"item_id":"m","output_index":0,"content_index":1,"delta":"he",
      "response":null,"item":null,"logprobs":[]})"));
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->content_index, 1u);
  EXPECT_EQ(event->delta, Json("he"));
  // Null nested records stay unset instead of becoming empty ones.
  EXPECT_FALSE(event->response || event->item);
  EXPECT_EQ(compact(Json(event->extra)), R"({"logprobs":[]})");
  // The index is unsigned, so a negative number is a value error rather than a type error.
  EXPECT_EQ(ResponsesStreamEvent::deserialize(j(R"({"output_index":-2})")).error(),
            "invalid value: integer `-2`, expected u64");
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses
