/*
 * Feeds JSON literals to the request, message and chunk readers and checks the resulting fields,
 * the exact error texts and the rewritten messages. Key order matters in the compact comparisons:
 * named keys follow their table, extra keys are sorted, and raw JSON values keep the order they
 * came in. The last test covers the compat helper that prepares a choice for reading.
 */
#include "qb-ai-api-bridge/openai_chat/bodies.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_chat {
namespace {

using json::Json;
using wire::testing::compact;
using wire::testing::j;

TEST(ChatCompletionRequestTest, ReadsNamedKeysAndKeepsTheRest) {
  auto empty = ChatCompletionRequest::deserialize(j("{}"));
  ASSERT_TRUE(empty);
  // Relies on each optional converting to bool by presence, so this also fails for a stream of
  // false or a max_tokens of 0.
  EXPECT_FALSE(empty->model || empty->stream || empty->tool_choice || empty->max_tokens);
  EXPECT_TRUE(empty->messages.empty() && empty->tools.empty() && empty->extra.empty());

  auto read = ChatCompletionRequest::deserialize(j(R"({
    "model": "m", "stream": null, "temperature": 1, "max_tokens": 0,
    "max_completion_tokens": 9, "tool_choice": null, "tools": [3, {"type": "function"}],
    "user": "u", "n": null, "messages": [{"role": "user", "content": "hi"}]})"));
  // The streamed error() is evaluated only when the assertion fails, which is the only time the
  // expected holds an error.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->model, "m");
  // Null counts as absent even where the key expects a boolean.
  EXPECT_EQ(read->stream, std::nullopt);
  EXPECT_EQ(read->temperature, 1.0);
  // Zero must survive as a value and not collapse into absent.
  EXPECT_EQ(read->max_tokens, 0u);
  EXPECT_EQ(read->max_completion_tokens, 9u);
  EXPECT_EQ(read->tool_choice, std::nullopt);
  EXPECT_EQ(compact(Json(read->tools)), R"([3,{"type":"function"}])");
  // An unnamed key keeps its null, unlike the named "stream" and "tool_choice" above. The body has
  // "user" before "n", yet extra lists "n" first because it is ordered by key.
  EXPECT_EQ(compact(Json(read->extra)), R"({"n":null,"user":"u"})");
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(compact(read->messages[0].serialize()), R"({"role":"user","content":"hi"})");

  auto choice = ChatCompletionRequest::deserialize(j(R"({"tool_choice": {"b": 1, "a": 2}})"));
  ASSERT_TRUE(choice);
  // "b" stays ahead of "a": the value is held as raw JSON and is not sorted the way extra is.
  EXPECT_EQ(compact(*choice->tool_choice), R"({"b":1,"a":2})");
}

// Covers wrong kinds at the top level and in nested records, a missing role, and nulls where a
// list or string is demanded. Key matching is case-sensitive, so "Role" leaves `role` missing. A
// number written with a fraction or exponent counts as floating point even when it is whole: 1e3
// is reported as `1000.0`.
TEST(ChatCompletionRequestTest, ReadErrorsNameTheExpectedKind) {
  struct Case {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct ChatCompletionRequest"},
      {R"({"stream":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"max_tokens":1024.0})", "invalid type: floating point `1024.0`, expected u64"},
      {R"({"max_tokens":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"temperature":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"tools":{}})", "invalid type: map, expected a sequence"},
      {R"({"messages":[{"content":"x"}]})", "missing field `role`"},
      {R"({"messages":[{"Role":"user"}]})", "missing field `role`"},
      {R"({"messages":[{"role":null}]})", "invalid type: null, expected a string"},
      {R"({"messages":[{"role":"a","tool_calls":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"messages":[{"role":"a","tool_calls":[{"function":{"arguments":{}}}]}]})",
       "invalid type: map, expected a string"},
      // The first failing key in entry order decides; a missing role comes last.
      {R"({"messages":[{"name":1,"content":"x"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"messages":[1]})", "invalid type: integer `1`, expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    auto read = ChatCompletionRequest::deserialize(j(c.body));
    // Ends the test if the read succeeded, since calling error() on an expected that holds a value
    // is undefined.
    ASSERT_FALSE(read) << c.body;
    // The text is the innermost failure with no path to it, so a bad message inside "messages"
    // reads the same as it would alone.
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
}

// Null and empty named keys disappear, and the ordering rule applies again inside nested tool
// calls, where "q" and "z" each follow the named keys of their own object.
TEST(ChatMessageTest, WritesNamedKeysFirstThenExtraInKeyOrder) {
  struct Case {
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {R"({"role":"user","content":null})", R"({"role":"user"})"},
      {R"({"tool_calls":[],"role":"assistant"})", R"({"role":"assistant"})"},
      {R"({"role":"assistant","refusal":"r","reasoning_content":"t","content":"c"})",
       R"({"role":"assistant","content":"c","reasoning_content":"t","refusal":"r"})"},
      {R"({"role":"x","tool_calls":[{"z":1,"function":{"q":2,"arguments":"{}","name":"f"},"type":"function","id":"c","index":0}],"tool_call_id":"t","name":"n"})",
       R"({"role":"x","name":"n","tool_call_id":"t","tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}","q":2},"z":1}]})"},
      {R"({"role":"a","tool_calls":[{"id":"c","function":null}]})",
       R"({"role":"a","tool_calls":[{"id":"c"}]})"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":"u"}]})",
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})"},
  };
  for (const auto& c : cases) {
    auto read = ChatMessage::deserialize(j(c.message));
    ASSERT_TRUE(read) << c.message << ": " << read.error();
    // The output is not always the input reordered: an "image_url" given as the string "u" is
    // written as the object {"url":"u"}.
    EXPECT_EQ(compact(read->serialize()), c.written);
  }
}

// Chunks are read with most keys missing: the first choice has an empty delta and a null finish
// reason, the second has no index, and a later body has no choices at all.
TEST(ChatCompletionChunkTest, ReadsChoicesDeltasAndUsage) {
  auto chunk = ChatCompletionChunk::deserialize(j(R"({
    "id": "c1", "object": "chat.completion.chunk", "usage": null,
    "choices": [{"index": 0, "delta": {}, "finish_reason": null},
                {"delta": {"role": "assistant", "reasoning_content": "r", "tool_call_id": "t",
                           "tool_calls": [{"index": 0}]}, "finish_reason": "weird"}]})"));
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->usage, std::nullopt);
  ASSERT_EQ(chunk->choices.size(), 2u);
  // An empty delta object still yields a present record, so only its list is empty.
  EXPECT_TRUE(chunk->choices[0].delta->tool_calls.empty());
  EXPECT_EQ(chunk->choices[0].finish_reason, std::nullopt);
  const auto& delta = *chunk->choices[1].delta;
  // Neither key is in the delta's table, so both are kept here and not lost.
  EXPECT_EQ(compact(Json(delta.extra)), R"({"reasoning_content":"r","tool_call_id":"t"})");
  EXPECT_EQ(delta.tool_calls[0].index, 0u);
  EXPECT_EQ(chunk->choices[1].finish_reason, "weird");

  // A body with usage alone is valid. Token counts in both naming styles can sit side by side;
  // neither is copied into the other, so completion_tokens stays absent.
  auto usage = ChatCompletionChunk::deserialize(j(
      R"({"usage":{"prompt_tokens":3,"input_tokens":4,"prompt_tokens_details":{"cached_tokens":1}}})"));
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->choices.empty());
  EXPECT_EQ(usage->usage->prompt_tokens, 3u);
  EXPECT_EQ(usage->usage->input_tokens, 4u);
  EXPECT_EQ(usage->usage->completion_tokens, std::nullopt);
  // The nested details object is kept whole as an unnamed key.
  EXPECT_EQ(compact(Json(usage->usage->extra)), R"({"prompt_tokens_details":{"cached_tokens":1}})");

  struct Case {
    std::string_view body;
    std::string_view error;
  } errors[] = {
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":[null]})", "invalid type: null, expected struct ChatChoice"},
      {R"({"choices":[{"delta":{"tool_calls":null}}]})", "invalid type: null, expected a sequence"},
      {R"({"choices":[{"message":{"content":"x"}}]})", "missing field `role`"},
  };
  // A choice's message needs a role even inside a chunk, whereas a delta does not; a null list
  // fails at both levels.
  for (const auto& c : errors) {
    auto read = ChatCompletionChunk::deserialize(j(c.body));
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
  // The error must name the response type, although its field table is shared with the chunk.
  EXPECT_EQ(ChatCompletionResponse::deserialize(j("[]")).error(),
            "invalid type: sequence, expected struct ChatCompletionResponse");
}

// Only a null "tool_calls" directly under the named member changes, and it keeps its place among
// the keys. Missing, string and filled lists stay as they are, as do a null message and a choice
// that is an array.
TEST(NullToolCallsTest, TurnsOnlyANullListIntoAnEmptyOneInPlace) {
  struct Case {
    std::string_view choice;
    std::string_view after;
  } cases[] = {
      {R"({"message":{"role":"a","tool_calls":null,"content":"x"}})",
       R"({"message":{"role":"a","tool_calls":[],"content":"x"}})"},
      {R"({"message":{"role":"a"}})", R"({"message":{"role":"a"}})"},
      {R"({"message":{"tool_calls":"s"}})", R"({"message":{"tool_calls":"s"}})"},
      {R"({"message":{"tool_calls":[1]}})", R"({"message":{"tool_calls":[1]}})"},
      {R"({"message":null})", R"({"message":null})"},
      {R"({"delta":{"tool_calls":null}})", R"({"delta":{"tool_calls":null}})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) {
    Json choice = j(c.choice);
    // The member is chosen by the caller: with "message" passed, the null list under "delta" is
    // left alone.
    compat::null_tool_calls_to_empty(choice, "message");
    EXPECT_EQ(compact(choice), c.after);
  }
  Json response = j(R"({"choices":[{"message":{"role":"assistant","tool_calls":null}}]})");
  // Has to run on the raw JSON before deserialize, which would otherwise reject the null with
  // "expected a sequence".
  for (auto& choice : response["choices"]) compat::null_tool_calls_to_empty(choice, "message");
  auto read = ChatCompletionResponse::deserialize(response);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->choices[0].message->tool_calls.empty());
}

}  // namespace
}  // namespace qb::api_bridge::openai_chat
