/*
 * Checks decode_response on whole bodies. Most cases go through a helper that renders the result,
 * events or error, as plain text, so a table can state the exact order and content of the events.
 * Call ids get a test of their own, which looks into the events directly.
 */
#include "qb-ai-api-bridge/gemini_generate_content/response.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/gemini_generate_content/test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using neutral::Finish;
using neutral::FinishReason;
using neutral::ToolCallDelta;
using testing::event_lines;
using wire::testing::j;

// Folds both outcomes into one string, so that failures sit in the same table as answers. An error
// reads "error: " plus its message, which itself begins with the kind, as in "invalid response:
// ...".
std::string decoded(std::string_view body) {
  auto events = response::decode_response(j(body));
  if (!events) return "error: " + events.error().message();
  return event_lines(*events);
}

// In the expected lines a bare - stands for an absent value and "" for an empty one: a missing
// responseId prints -, while an empty responseId prints "". The first case also shows a call
// without an id taking its function's name, "f", and a signature landing in "encrypted" for a
// thought but in "extensions" for a call. The second keeps "length" although it holds calls, since
// only STOP turns into tool_call. Parts that are an object instead of an array are passed over,
// but the finish reason beside them still counts. An unrecognized part keeps its place as an
// unknown block, with a start and a stop but no delta.
TEST(GeminiDecodeResponseTest, WholeAnswers) {
  struct Case {
    std::string_view body;
    std::string_view events;
  } cases[] = {
      // Thought, text and call take the indexes of their parts; STOP after a call ends the turn
      // for the call.
      {R"({"responseId":"r1","modelVersion":"gemini-2.5","candidates":[{"content":{"role":"model","parts":[
          {"thought":true,"text":"plan","thoughtSignature":"s1"},{"text":"hi"},
          {"functionCall":{"name":"f","args":{"q":"x"}},"thoughtSignature":"s2"}]},"finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":7,"totalTokenCount":12}})",
       "ResponseStart \"r1\" \"gemini-2.5\"\n"
       "MessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"reasoning\",\"text\":\"plan\",\"encrypted\":\"s1\"}\n"
       "ReasoningDelta 0 \"plan\"\n"
       "ContentBlockStop 0 {\"type\":\"reasoning\",\"text\":\"plan\",\"encrypted\":\"s1\"}\n"
       "ContentBlockStart 1 {\"type\":\"text\",\"text\":\"hi\"}\n"
       "TextDelta 1 \"hi\"\n"
       "ContentBlockStop 1 {\"type\":\"text\",\"text\":\"hi\"}\n"
       "ContentBlockStart 2 "
       "{\"type\":\"tool_call\",\"id\":\"f\",\"name\":\"f\",\"arguments\":{\"q\":\"x\"},"
       "\"extensions\":{\"thoughtSignature\":\"s2\"}}\n"
       "ToolCallDelta \"f\" \"f\" \"{\\\"q\\\":\\\"x\\\"}\"\n"
       "ContentBlockStop 2 "
       "{\"type\":\"tool_call\",\"id\":\"f\",\"name\":\"f\",\"arguments\":{\"q\":\"x\"},"
       "\"extensions\":{\"thoughtSignature\":\"s2\"}}\n"
       "Finish tool_call {\"inputTokens\":5,\"outputTokens\":7,\"totalTokens\":12}\n"
       "Done {\"inputTokens\":5,\"outputTokens\":7,\"totalTokens\":12}\n"},
      // Empty text still gives its delta; a reasoning part without text gives none; arguments
      // absent are {}, a string argument is its own text, null is the text null.
      {R"({"candidates":[{"content":{"parts":[{"text":""},{"thought":true,"text":""},
          {"functionCall":{"id":"a","name":"f"}},{"functionCall":{"id":"b","name":"g","args":"raw"}},
          {"functionCall":{"id":"c","name":"h","args":null}}]},"finishReason":"MAX_TOKENS"}]})",
       "ResponseStart - -\n"
       "MessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"text\",\"text\":\"\"}\n"
       "TextDelta 0 \"\"\n"
       "ContentBlockStop 0 {\"type\":\"text\",\"text\":\"\"}\n"
       "ContentBlockStart 1 {\"type\":\"reasoning\"}\n"
       "ContentBlockStop 1 {\"type\":\"reasoning\"}\n"
       "ContentBlockStart 2 {\"type\":\"tool_call\",\"id\":\"a\",\"name\":\"f\",\"arguments\":{}}\n"
       "ToolCallDelta \"f\" \"a\" \"{}\"\n"
       "ContentBlockStop 2 {\"type\":\"tool_call\",\"id\":\"a\",\"name\":\"f\",\"arguments\":{}}\n"
       "ContentBlockStart 3 "
       "{\"type\":\"tool_call\",\"id\":\"b\",\"name\":\"g\",\"arguments\":\"raw\"}\n"
       "ToolCallDelta \"g\" \"b\" \"raw\"\n"
       "ContentBlockStop 3 "
       "{\"type\":\"tool_call\",\"id\":\"b\",\"name\":\"g\",\"arguments\":\"raw\"}\n"
       "ContentBlockStart 4 "
       "{\"type\":\"tool_call\",\"id\":\"c\",\"name\":\"h\",\"arguments\":null}\n"
       "ToolCallDelta \"h\" \"c\" \"null\"\n"
       "ContentBlockStop 4 "
       "{\"type\":\"tool_call\",\"id\":\"c\",\"name\":\"h\",\"arguments\":null}\n"
       "Finish length -\n"
       "Done -\n"},
      // No candidates to read: start and done only, the usage still counted.
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":10}})",
       "ResponseStart - -\nDone {\"inputTokens\":10}\n"},
      // A candidate without content, a non-string reason; a second candidate is ignored.
      {R"({"responseId":"","candidates":[{"finishReason":3},{"content":{"parts":[{"text":"no"}]},"finishReason":"STOP"}]})",
       "ResponseStart \"\" -\nMessageStart assistant gemini-message-0\nDone -\n"},
      {R"({"candidates":[{"content":{"parts":{"text":"x"}},"finishReason":"MALFORMED_FUNCTION_CALL"}]})",
       "ResponseStart - -\nMessageStart assistant gemini-message-0\nFinish error -\nDone -\n"},
      {R"({"candidates":[{"content":{"parts":[{"functionResponse":{}}]},"finishReason":"OTHER"}]})",
       "ResponseStart - -\nMessageStart assistant gemini-message-0\n"
       "ContentBlockStart 0 {\"type\":\"unknown\",\"raw\":{\"functionResponse\":{}}}\n"
       "ContentBlockStop 0 {\"type\":\"unknown\",\"raw\":{\"functionResponse\":{}}}\n"
       "Finish unknown -\nDone -\n"},
      {R"({"usageMetadata":{"promptTokenCount":1}})",
       "error: invalid response: Gemini response missing candidates"},
      {R"({"candidates":{}})", "error: invalid response: Gemini response missing candidates"},
      {R"([1])", "error: invalid response: Gemini response missing candidates"},
  };
  // The body is printed on a mismatch, because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.events) << c.body;
}

// Three calls to the same function without ids must stay apart, or their results could not be
// matched to them. The first takes the bare name and the later ones a number that starts at 2.
TEST(GeminiDecodeResponseTest, ParallelCallsWithoutIdsGetDistinctIds) {
  auto events = response::decode_response(j(R"({"candidates":[{"content":{"parts":[
      {"functionCall":{"name":"read","args":{"p":"a"}}},{"functionCall":{"name":"read","args":{"p":"b"}}},
      {"functionCall":{"name":"read","args":{"p":"c"}}}]},"finishReason":"STOP"}]})"));
  ASSERT_TRUE(events);
  std::vector<std::string> ids;
  for (const auto& e : *events) {
    // Each call gives exactly one delta, so the deltas list the ids in part order.
    if (const auto* delta = std::get_if<ToolCallDelta>(&e)) ids.push_back(delta->id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"read", "read_2", "read_3"}));
  // Done is the last event and Finish the one before it, hence size minus 2. If another event
  // stood there, std::get would throw and fail the test.
  EXPECT_EQ(std::get<Finish>((*events)[events->size() - 2]).reason, FinishReason::ToolCall);
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
