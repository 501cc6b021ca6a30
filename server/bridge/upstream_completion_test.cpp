/*
 * Runs read_upstream_completion against a fake HTTP upstream and checks both what the caller gets
 * and what the recording holds. The fixture serves a body under a fresh path and returns either
 * the neutral events or the client's 502. Successful reads are judged through
 * summarize_completion, which gives text, reasoning and a response id; refusals are judged through
 * the JSON error body. Records are taken in the order they were made, so a next_record call
 * depends on the ones before it.
 */
#include "server/bridge/upstream_completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"
#include "qb-ai-api-bridge/completion/completion.h"
#include "server/bridge/upstream_send_test_support.h"

namespace qb::server::bridge::upstream {
namespace {

using api_bridge::completion::summarize_completion;
using api_bridge::neutral::ApiType;
using api_bridge::providers::ProviderCompat;
using web_server::BridgeRecordPhase;

using Read =
    std::expected<std::vector<api_bridge::neutral::BridgeStreamEvent>, web_server::Response>;

class CompletionReadTest : public FakeUpstream {
 protected:
  Read read(const std::string& body, ApiType kind, bool code_assist = false,
            ProviderCompat compat = {},
            const std::optional<web_server::BridgeRecordContext>& recording = std::nullopt) {
    // The counter gives every read its own route: the first goes to /answer0, the second to
    // /answer1. A test that reads many bodies in a loop therefore can't be served an earlier one.
    const std::string path = "/answer" + std::to_string(paths_++);
    server_.route(path, qb::testing::http_reply(200, body, {{"Content-Type", "application/json"}}));
    // The reply has status 200 throughout, so a 502 seen by a test comes from the reading and not
    // from the upstream.
    return answer_of(path, [&](http::ResponseStream response) {
      return read_upstream_completion(std::move(response), compat, recording, kind, code_assist);
    });
  }

  int paths_ = 0;
};

// The message of the bridge error body of a refusal, which is always a 502.
std::string refusal(const Read& read) {
  // A marker text in place of the message makes an unexpected success show up as a plain mismatch;
  // error() must not be read while the result holds events.
  if (read) return "(events)";
  EXPECT_EQ(read.error().status, 502u);
  EXPECT_EQ(read.error().header("Content-Type"), "application/json");
  const auto body = json::parse(read.error().body);
  if (!body) return "(no JSON)";
  EXPECT_EQ((*body)["error"]["type"], "quillbay_bridge_error");
  return (*body)["error"]["message"].get<std::string>();
}

constexpr std::string_view kChat =
    R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}]})";
// Carries no id of its own, so an id in the summary of an enveloped copy can come from the
// envelope alone.
constexpr std::string_view kGemini =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"from gemini"}]},"finishReason":"STOP"}]})";

TEST_F(CompletionReadTest, EachKindIsDecodedAfterTheEnvelopeComesOff) {
  struct Case {
    const char* name;
    std::string body;
    ApiType kind;
    bool code_assist;
    std::string text;
    std::optional<std::string> response_id;
  };
  // The envelope's traceId becomes the response id, here trace-7, while the text comes from the
  // inner response object. The metadata member beside it must not disturb the decoding.
  const std::string enveloped =
      R"({"traceId":"trace-7","response":)" + std::string(kGemini) + R"(,"metadata":{}})";
  const std::vector<Case> cases = {
      {"chat", std::string(kChat), ApiType::OpenAiChat, false, "hello", "chatcmpl-1"},
      {"anthropic",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"from claude"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})",
       ApiType::Anthropic, false, "from claude", "msg_1"},
      {"gemini", std::string(kGemini), ApiType::Gemini, false, "from gemini", std::nullopt},
      {"code assist envelope", enveloped, ApiType::Gemini, true, "from gemini", "trace-7"},
      {"code assist answer without an envelope", std::string(kGemini), ApiType::Gemini, true,
       "from gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = read(c.body, c.kind, c.code_assist);
    ASSERT_TRUE(events) << events.error().body;
    const auto summary = summarize_completion(*events);
    EXPECT_EQ(summary.text, c.text);
    EXPECT_EQ(summary.response_id, c.response_id);
  }

  // An ordinary Gemini upstream's answer is never unwrapped: this one has no candidates.
  EXPECT_EQ(refusal(read(enveloped, ApiType::Gemini, false)),
            refusal(read(R"({"metadata":{}})", ApiType::Gemini, false)));
}

TEST_F(CompletionReadTest, UnreadableAnswersAreA502WithAFixedMessage) {
  struct Case {
    const char* name;
    std::string body;
    ApiType kind;
    bool code_assist;
    std::string message;  // the start of it
  };
  // The two Code Assist bodies are valid JSON, so they pass the parser and fail at the envelope:
  // an array is no object, and a response member that is a string can't be unwrapped.
  const std::vector<Case> cases = {
      {"empty body", "", ApiType::OpenAiChat, false, "upstream returned invalid JSON: "},
      {"no JSON", "<html>", ApiType::Anthropic, false, "upstream returned invalid JSON: "},
      {"code assist answer that is no object", "[1,2]", ApiType::Gemini, true,
       "Google Code Assist response must be a JSON object"},
      {"code assist envelope with a text response", R"({"response":"x"})", ApiType::Gemini, true,
       "Google Code Assist response field must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = refusal(read(c.body, c.kind, c.code_assist));
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_GT(message.size(), c.message.size() - 1);
  }
  // The parser's own words follow the prefix.
  EXPECT_GT(refusal(read("", ApiType::OpenAiChat)).size(),
            std::string_view("upstream returned invalid JSON: ").size());

  // A provider error object with a 200 is refused with the decoder's words.
  const std::string provider_error = R"({"error":{"message":"quota exceeded"}})";
  // The expected words are taken from the decoder itself, so the test pins that its message
  // reaches the client unchanged, not how it is worded.
  const auto decoded = api_bridge::completion::decode_upstream_response(
      ApiType::Gemini, *json::parse(provider_error));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(refusal(read(provider_error, ApiType::Gemini)), decoded.error().message());
}

TEST_F(CompletionReadTest, ProviderRulesRepairTheAnswer) {
  const std::string null_calls =
      R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok","tool_calls":null},"finish_reason":"stop"}]})";
  const auto mimo = read(null_calls, ApiType::OpenAiChat, false, {ProviderCompat::MiMo{}});
  ASSERT_TRUE(mimo) << mimo.error().body;
  EXPECT_EQ(summarize_completion(*mimo).text, "ok");

  const std::string think =
      R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"<think>plan</think>answer"},"finish_reason":"stop"}]})";
  const auto minimax = read(think, ApiType::OpenAiChat, false, {ProviderCompat::MiniMax{}});
  ASSERT_TRUE(minimax) << minimax.error().body;
  EXPECT_EQ(summarize_completion(*minimax).reasoning, "plan");
  EXPECT_EQ(summarize_completion(*minimax).text, "answer");
  // The same body without provider rules is the control: the tags stay in the text, so the split
  // into reasoning "plan" and text "answer" is due to the MiniMax rules.
  const auto plain = read(think, ApiType::OpenAiChat);
  ASSERT_TRUE(plain);
  EXPECT_EQ(summarize_completion(*plain).text, "<think>plan</think>answer");
}

TEST_F(CompletionReadTest, TheAnswerIsRecordedBeforeItIsParsed) {
  {
    const auto recording = start_recording();
    ASSERT_TRUE(read(std::string(kChat), ApiType::OpenAiChat, false, {}, recording));
    const auto received = next_record();
    ASSERT_TRUE(received && received->server_response && received->server_response->json);
    EXPECT_EQ(received->phase, BridgeRecordPhase::ServerResponse);
    EXPECT_EQ(received->status, 200);
    EXPECT_EQ(*received->server_response->json, *json::parse(kChat));
  }
  {
    const auto recording = start_recording();
    // An empty body can't be parsed, yet its server response must be recorded first, with length
    // 0, and the refusal follows as a second record.
    const auto failed = read("", ApiType::OpenAiChat, false, {}, recording);
    const auto received = next_record();
    ASSERT_TRUE(received && received->server_response);
    EXPECT_EQ(received->phase, BridgeRecordPhase::ServerResponse);
    EXPECT_EQ(received->server_response->byte_length, 0u);
    const auto answered = next_record();
    ASSERT_TRUE(answered && answered->bridge_response && answered->bridge_response->json);
    EXPECT_EQ(answered->phase, BridgeRecordPhase::BridgeResponse);
    EXPECT_EQ(answered->status, 502);
    // The recorded refusal is the same document the client receives, not a separate description of
    // the failure.
    EXPECT_EQ(*answered->bridge_response->json, *json::parse(failed.error().body));
  }
}

TEST_F(CompletionReadTest, ALargeAnswerIsDecodedWholeAndRecordedCut) {
  const std::string head =
      R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")";
  const std::string tail = R"("},"finish_reason":"stop"}]})";
  // The filler takes up what head and tail leave, so that the whole body is exactly 5,000,000
  // bytes, the number byte_length is checked against below.
  const std::string text(5'000'000 - head.size() - tail.size(), 'a');
  const auto recording = start_recording();
  const auto events = read(head + text + tail, ApiType::OpenAiChat, false, {}, recording);
  ASSERT_TRUE(events) << events.error().body;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of nearly five million
  // characters on a mismatch.
  EXPECT_TRUE(summarize_completion(*events).text == text);
  const auto received = next_record();
  ASSERT_TRUE(received && received->server_response);
  // byte_length counts the body as received, while the kept text stops at the payload limit. A cut
  // record has no parsed JSON, though the client's events come from the complete body.
  EXPECT_EQ(received->server_response->byte_length, 5'000'000u);
  EXPECT_TRUE(received->server_response->truncated);
  EXPECT_EQ(received->server_response->text.size(), web_server::kBridgeRecordPayloadLimit);
  EXPECT_FALSE(received->server_response->json);
}

TEST_F(CompletionReadTest, ABodyThatBreaksOffIsRecordedAsTheError) {
  server_.route("/cut", qb::testing::http_close_early(1000, R"({"id":)"));
  const auto recording = start_recording();
  const auto failed = answer_of("/cut", [&](http::ResponseStream response) {
    return read_upstream_completion(std::move(response), {}, recording, ApiType::OpenAiChat, false);
  });
  const auto message = refusal(failed);
  EXPECT_TRUE(message.starts_with("failed to read upstream response: ")) << message;
  // The first record is the error, with no server response before it, because the body did not
  // arrive whole. It holds the full client message, prefix included, and the 502 answer is
  // recorded after it.
  const auto error = next_record();
  ASSERT_TRUE(error && error->error);
  EXPECT_EQ(error->phase, BridgeRecordPhase::Error);
  EXPECT_EQ(*error->error, message);
  const auto answered = next_record();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->phase, BridgeRecordPhase::BridgeResponse);
  EXPECT_EQ(answered->status, 502);
}

}  // namespace
}  // namespace qb::server::bridge::upstream
