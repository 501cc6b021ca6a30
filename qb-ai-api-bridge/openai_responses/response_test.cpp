/*
 * Checks the event list built from a whole response body, comparing complete lists so that order,
 * block indexes and absent events all count. The tests go from the frame around the items (start,
 * error, usage) to the items themselves, then the incomplete status, and last the bodies that must
 * be refused.
 */
#include "qb-ai-api-bridge/openai_responses/response.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/neutral/test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai_responses {
namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;
using wire::testing::j;
using Events = std::vector<BridgeStreamEvent>;

// On failure this reports the body and returns an empty list, which can't match an expected list
// since each begins with ResponseStart.
Events decoded(std::string_view body) {
  auto events = openai_responses::response::decode_response(j(body));
  EXPECT_TRUE(events) << body;
  return events ? *events : Events{};
}

// An absent count stays absent: 3 in and 4 out without a total must not turn into a total of 7.
Usage usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
            std::optional<std::uint64_t> total) {
  return Usage{in, out, total};
}

// Almost every key may be missing, down to {"output":[]}. A null error gives no event, even with
// status "failed", while an empty message is kept as it is and not replaced by the fixed text.
// When both usage forms are mixed, input_tokens 5 wins over prompt_tokens 3, completion_tokens
// supplies the 4, and the total stays 7 as sent, not 9.
TEST(ResponsesDecodeResponseTest, FrameErrorsAndUsage) {
  struct Case {
    std::string_view body;
    Events events;
  } cases[] = {
      {R"({"id":"r","model":"m","status":"completed","output":[]})",
       Events{ResponseStart{"r", "m", {}}, Done{}}},
      {R"({"output":[]})", Events{ResponseStart{}, Done{}}},
      // An error without a usable message gets the fixed text; the value itself is kept.
      {R"({"id":"r","error":{"code":"x"}})",
       Events{ResponseStart{"r", std::nullopt, {}},
              Error{"OpenAI response error", j(R"({"code":"x"})")}, Done{}}},
      {R"({"error":"boom"})",
       Events{ResponseStart{}, Error{"OpenAI response error", Json("boom")}, Done{}}},
      {R"({"error":{"message":5}})",
       Events{ResponseStart{}, Error{"OpenAI response error", j(R"({"message":5})")}, Done{}}},
      {R"({"error":{"message":""}})",
       Events{ResponseStart{}, Error{"", j(R"({"message":""})")}, Done{}}},
      {R"({"error":null,"status":"failed"})", Events{ResponseStart{}, Done{}}},
      // The Responses usage form and the chat form; the total only when sent.
      {R"({"usage":{"input_tokens":3,"output_tokens":4}})",
       Events{ResponseStart{}, Done{usage(3, 4, std::nullopt), {}}}},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,
           "input_tokens":5}})",
       Events{ResponseStart{}, Done{usage(5, 4, 7), {}}}},
      {R"({"usage":{}})", Events{ResponseStart{}, Done{Usage{}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EVENTS(decoded(c.body), c.events);
  }
}

// The body lists "output" before "error", so the order of the events comes from the decoder and
// not from the keys.
TEST(ResponsesDecodeResponseTest, ErrorComesBeforeTheItems) {
  Json error = j(R"({"message":"bad"})");
  Events want{ResponseStart{}, Error{"bad", error}, ToolCallDelta{"f", "c1", R"({"a":1})"}, Done{}};
  EXPECT_EVENTS(decoded(R"({"output":[{"type":"function_call","call_id":"c1","name":"f",
                        "arguments":"{\"a\":1}"}],"error":{"message":"bad"}})"),
                want);
}

// Blocks take the indexes 0 for the reasoning, 1 and 2 for the first message and 3 for the second;
// the web search item between them uses none. The first message stands at output position 1 and
// has no id, hence "resp:1", while the second keeps "m2". Its content is a plain string and still
// becomes one text block.
TEST(ResponsesDecodeResponseTest, ItemsShareOneBlockCounter) {
  // The reasoning item's id and opaque reasoning ride on its block.
  ReasoningBlock thought{"plan", "enc", {{"id", "rs"}}};
  // An item of another type is written back as an item: its named keys first.
  Json other = j(R"({"id":"ws","type":"web_search_call","status":"completed"})");
  // Without an id the items are named after the response's position; the blocks of a
  // reasoning item and of two messages never reuse an index.
  Events want{
      ResponseStart{"resp", std::nullopt, {}},
      ContentBlockStart{0, thought},
      ReasoningDelta{0, "plan"},
      ContentBlockStop{0, thought},
      MessageStart{Role::Assistant, "resp:1", {}},
      ContentBlockStart{1, TextBlock{"a"}},
      TextDelta{1, "a"},
      ContentBlockStop{1, TextBlock{"a"}},
      ContentBlockStart{2, TextBlock{"b"}},
      TextDelta{2, "b"},
      ContentBlockStop{2, TextBlock{"b"}},
      Finish{},
      Raw{other, {}},
      MessageStart{Role::Assistant, "m2", {}},
      ContentBlockStart{3, TextBlock{"c"}},
      TextDelta{3, "c"},
      ContentBlockStop{3, TextBlock{"c"}},
      Finish{},
      Done{usage(1, 2, 3), {}},
  };
  EXPECT_EVENTS(decoded(R"({"id":"resp","output":[
      {"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"plan"}],
       "encrypted_content":"enc"},
      {"type":"message","role":"assistant","content":[
        {"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]},
      {"type":"web_search_call","id":"ws","status":"completed"},
      {"type":"message","id":"m2","role":"assistant","content":"c"}],
      "usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}})"),
                want);
}

// Without any details the reason falls back to Length, the same as for max_output_tokens.
TEST(ResponsesDecodeResponseTest, AnIncompleteResponseFinishesWithItsReason) {
  struct Case {
    std::string_view body;
    FinishReason reason;
  } cases[] = {
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})",
       FinishReason::Length},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       FinishReason::ContentFilter},
      {R"({"status":"incomplete"})", FinishReason::Length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EVENTS(decoded(c.body),
                  (Events{ResponseStart{}, Finish{c.reason, std::nullopt, {}}, Done{}}));
  }
}

// Missing keys are accepted elsewhere, but wrong types are not: a body that isn't an object, an
// "output" that isn't an array, a numeric id, or a negative token count.
TEST(ResponsesDecodeResponseTest, FailsOnABodyThatIsNoResponse) {
  for (std::string_view body :
       {"[]", "\"text\"", R"({"output":{}})", R"({"id":7})", R"({"usage":{"input_tokens":-1}})"}) {
    auto events = openai_responses::response::decode_response(j(body));
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(events) << body;
    EXPECT_EQ(events.error().kind(), BridgeError::Kind::InvalidResponse);
    EXPECT_TRUE(events.error().message().starts_with("invalid response: "));
    EXPECT_GT(events.error().detail().size(), 0u);
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai_responses
