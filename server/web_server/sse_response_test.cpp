/*
 * Tests both kinds of event stream answers by reading the sent bytes back. The buffered tests
 * encode a fixed answer and look at its frames. The streamed tests run a local HTTP server that
 * sends prepared chunks, open it with http::Client and drain the translated body on the runtime.
 * Where recording is on, a test subscribes first, takes the start record off the subscription, and
 * then reads the others in the order they were made, so a change of that order fails it.
 */
#include "server/web_server/sse_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/http_server.h"
#include "qb-ai-api-bridge/sse/sse.h"

namespace qb::server::web_server {
namespace {

using namespace std::chrono_literals;
using api_bridge::neutral::ApiType;
using api_bridge::neutral::BridgeStreamEvent;
using json::Json;

// One reasoning block with a signature but no text, then one text block, so the encoders meet a
// thinking part that has nothing to show. The name upstream-model is there to be replaced by the
// asked model, and the usage adds up: 3 + 4 = 7.
std::vector<BridgeStreamEvent> small_answer(std::string text = "hi") {
  api_bridge::neutral::ReasoningBlock signed_only;
  signed_only.encrypted = "sig";
  return {
      api_bridge::neutral::ResponseStart{"resp_1", "upstream-model", {}},
      api_bridge::neutral::MessageStart{api_bridge::neutral::Role::Assistant, "msg_1", {}},
      api_bridge::neutral::ContentBlockStart{0, signed_only},
      api_bridge::neutral::ContentBlockStop{0, std::nullopt},
      api_bridge::neutral::ContentBlockStart{1, api_bridge::neutral::TextBlock{""}},
      api_bridge::neutral::TextDelta{1, std::move(text)},
      api_bridge::neutral::ContentBlockStop{1, std::nullopt},
      api_bridge::neutral::Finish{
          api_bridge::neutral::FinishReason::Stop, api_bridge::neutral::Usage{3, 4, 7}, {}},
      api_bridge::neutral::Done{api_bridge::neutral::Usage{3, 4, 7}, {}},
  };
}

// Every event of a body read back; the body must end at an event's end.
std::vector<std::pair<std::string, Json>> read_events(const std::string& body) {
  api_bridge::sse::SseReader reader;
  reader.push(body);
  std::vector<std::pair<std::string, Json>> out;
  for (;;) {
    auto step = reader.next();
    EXPECT_TRUE(step.has_value());
    // EXPECT does not stop the loop, so a failed step has to leave it here too, before its value
    // is read.
    if (!step || *step != api_bridge::sse::SseReader::Step::Event) break;
    out.emplace_back(std::string(reader.event_name()), reader.data());
  }
  return out;
}

// Gives null when no record arrives within 5 seconds or the subscription fails, so a missing
// record fails the caller's ASSERT instead of hanging the test. Each call takes one record off, so
// the order of calls matters.
std::shared_ptr<const BridgeRecord> next_record(rt::Runtime& runtime,
                                                BridgeRecorderSubscription& subscription) {
  auto record = runtime.block_on(rt::with_timeout(5s, subscription.recv()));
  if (!record || !*record) return nullptr;
  return **record;
}

TEST(SseResponse, BufferedAnswersAreFramedInTheClientsKindWithTheAskedModel) {
  for (ApiType client :
       {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic, ApiType::Gemini}) {
    SCOPED_TRACE(std::string(api_bridge::neutral::api_type_text(client)));
    const Response response = sse_response(small_answer(), "asked-model", client, std::nullopt);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(response.header("Cache-Control"), "no-cache");
    EXPECT_EQ(response.body.find("upstream-model"), std::string::npos);
    // A Gemini chunk names no model.
    EXPECT_EQ(response.body.find("asked-model") != std::string::npos, client != ApiType::Gemini);
    // Compares two truth values, so it also fails when another kind gets the chat end marker.
    EXPECT_EQ(response.body.ends_with("data: [DONE]\n\n"), client == ApiType::OpenAiChat);
    EXPECT_FALSE(read_events(response.body).empty());
  }
}

TEST(SseResponse, AnAnthropicClientGetsNamedEventsAndAThinkingTextOnEveryThinkingStart) {
  const Response response =
      sse_response(small_answer(), std::nullopt, ApiType::Anthropic, std::nullopt);
  EXPECT_TRUE(response.body.starts_with("event: message_start\ndata: {\"type\":\"message_start\""));
  // Without this flag the test would pass when no thinking block came out at all.
  bool thinking_seen = false;
  for (const auto& [name, data] : read_events(response.body)) {
    EXPECT_EQ(name, data.value("type", ""));
    if (name == "content_block_start" && data["content_block"]["type"] == "thinking") {
      EXPECT_EQ(data["content_block"]["thinking"], "");
      EXPECT_EQ(data["content_block"]["signature"], "sig");
      thinking_seen = true;
    }
  }
  EXPECT_TRUE(thinking_seen);
}

TEST(SseResponse, ALargeBufferedAnswerReachesTheClientWholeAndIsRecordedCut) {
  rt::Runtime runtime;
  auto recorder = std::make_shared<BridgeRecorder>();
  // Subscribed before the request is recorded, so that the start record is not missed.
  auto subscription = recorder->subscribe();
  auto context = BridgeRecorder::record_original_request(recorder, "r1", {}, "{}");
  ASSERT_TRUE(context);
  ASSERT_TRUE(next_record(runtime, subscription));  // the start

  // Five million characters are more than kBridgeRecordPayloadLimit, so the record is cut while
  // the client's body is not.
  const Response response = sse_response(small_answer(std::string(5'000'000, 'a')), std::nullopt,
                                         ApiType::OpenAiChat, context);
  ASSERT_GT(response.body.size(), 5'000'000u);
  const auto events = read_events(response.body);
  std::string text;
  // The text may be spread over several chunks, and a chunk without choices or content adds
  // nothing, hence the empty defaults.
  for (const auto& [name, data] : events) {
    for (const auto& choice : data.value("choices", Json::array())) {
      text += choice["delta"].value("content", "");
    }
  }
  EXPECT_EQ(text.size(), 5'000'000u);

  auto record = next_record(runtime, subscription);
  ASSERT_TRUE(record && record->bridge_response);
  EXPECT_EQ(record->status, 200);
  // The length is that of the whole body, though the text kept is only its first
  // kBridgeRecordPayloadLimit bytes.
  EXPECT_EQ(record->bridge_response->byte_length, response.body.size());
  EXPECT_TRUE(record->bridge_response->truncated);
  EXPECT_EQ(record->bridge_response->text, response.body.substr(0, kBridgeRecordPayloadLimit));
  EXPECT_FALSE(record->bridge_response->json);
}

// An upstream chat stream served in two pieces that split an event in the middle.
struct ChatUpstream {
  explicit ChatUpstream(rt::Runtime& runtime, std::vector<std::string> pieces)
      : server(runtime), pieces(std::move(pieces)) {
    // The handler holds this, so the object must stay where it was built while the server runs.
    // Inside it the bare name pieces would mean the constructor's parameter, already moved from,
    // so the member is named through this.
    server.route("/stream",
                 [this](testing::HttpExchange& exchange) -> boost::asio::awaitable<void> {
                   co_await exchange.start_chunked(200);
                   for (const auto& piece : this->pieces) co_await exchange.write_chunk(piece);
                   // In chunked coding a chunk of length zero ends the body.
                   co_await exchange.write_chunk("");
                 });
  }
  testing::HttpServer server;
  std::vector<std::string> pieces;
};

// Collects pieces until the body reports its end. A piece that takes over 10 seconds fails the
// test, and what came so far is returned.
std::string drain(rt::Runtime& runtime, BodyStream& body) {
  std::string all;
  for (;;) {
    auto piece = runtime.block_on(rt::with_timeout(10s, body.next()));
    EXPECT_TRUE(piece.has_value());
    if (!piece || !*piece) return all;
    all += **piece;
  }
}

TEST(SseResponse, AStreamedAnswerIsTranslatedAsTheUpstreamSendsItAndRecordedWhenItEnds) {
  rt::Runtime runtime;
  const std::string upstream_bytes =
      "data: {\"id\":\"c1\",\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":"
      "\"assistant\",\"content\":\"Hel\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},"
      "\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":"
      "1,\"total_tokens\":3}}\n\ndata: [DONE]\n\n";
  // The cut falls inside the second event, just before its content value, so the first chunk holds
  // one whole event and part of another. The translator has to keep that part until the rest
  // comes.
  const std::size_t cut = upstream_bytes.find("\"lo\"");
  ChatUpstream upstream(runtime, {upstream_bytes.substr(0, cut), upstream_bytes.substr(cut)});

  auto recorder = std::make_shared<BridgeRecorder>();
  auto subscription = recorder->subscribe();
  auto context = BridgeRecorder::record_original_request(recorder, "r1", {}, "{}");
  ASSERT_TRUE(next_record(runtime, subscription));

  auto opened = runtime.block_on(http::Client{}.open({.url = upstream.server.url("/stream")}));
  ASSERT_TRUE(opened) << opened.error().message();
  api_bridge::StreamTranslatorOptions options;
  options.upstream = ApiType::OpenAiChat;
  options.client = ApiType::Anthropic;
  options.model_override = "asked";
  // The options are copied here, not moved, because the translator used for comparison below needs
  // the same ones.
  Response response = sse_response_for_turn(std::move(*opened), options, nullptr, context);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
  ASSERT_TRUE(response.stream);
  const std::string sent = drain(runtime, *response.stream);

  // The same bytes as the translator gives for the whole upstream body at once.
  api_bridge::StreamTranslator whole(options);
  std::string expected;
  // One push of all the bytes has to give what the separate pieces gave: the split must not show
  // in the output.
  ASSERT_TRUE(whole.push(upstream_bytes, expected));
  ASSERT_TRUE(whole.finish(expected));
  EXPECT_EQ(sent, expected);
  EXPECT_NE(sent.find("\"model\":\"asked\""), std::string::npos);

  // The upstream side is recorded first and the client side second.
  auto server_record = next_record(runtime, subscription);
  ASSERT_TRUE(server_record && server_record->server_response);
  EXPECT_EQ(server_record->server_response->text, upstream_bytes);
  auto bridge_record = next_record(runtime, subscription);
  ASSERT_TRUE(bridge_record && bridge_record->bridge_response);
  EXPECT_EQ(bridge_record->bridge_response->text, sent);
}

TEST(SseResponse, AnUnreadableUpstreamEventEndsTheStreamAfterWhatWasSentAndIsRecorded) {
  rt::Runtime runtime;
  // A good event, one that is not JSON, and a good one after it: the first must reach the client
  // and the last must not.
  ChatUpstream upstream(runtime,
                        {"data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
                         "\"ok\"}}]}\n\n",
                         "data: {not json\n\n",
                         "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
                         "\"never\"}}]}\n\n"});
  auto recorder = std::make_shared<BridgeRecorder>();
  auto subscription = recorder->subscribe();
  auto context = BridgeRecorder::record_original_request(recorder, "r1", {}, "{}");
  ASSERT_TRUE(next_record(runtime, subscription));

  auto opened = runtime.block_on(http::Client{}.open({.url = upstream.server.url("/stream")}));
  ASSERT_TRUE(opened);
  api_bridge::StreamTranslatorOptions options;
  options.upstream = ApiType::OpenAiChat;
  options.client = ApiType::OpenAiChat;
  Response response = sse_response_for_turn(std::move(*opened), options, nullptr, context);
  const std::string sent = drain(runtime, *response.stream);
  EXPECT_NE(sent.find("\"ok\""), std::string::npos);
  EXPECT_EQ(sent.find("never"), std::string::npos);
  // No end marker is made up after a failure, so the client can tell that the answer is
  // incomplete.
  EXPECT_EQ(sent.find("[DONE]"), std::string::npos);

  // A failure leaves three records: the error first, then the upstream's bytes, then the client's.
  auto error = next_record(runtime, subscription);
  ASSERT_TRUE(error && error->error);
  EXPECT_TRUE(error->error->starts_with("upstream sent invalid SSE JSON: ")) << *error->error;
  auto server_record = next_record(runtime, subscription);
  ASSERT_TRUE(server_record && server_record->server_response);
  auto bridge_record = next_record(runtime, subscription);
  ASSERT_TRUE(bridge_record && bridge_record->bridge_response);
  EXPECT_EQ(bridge_record->bridge_response->text, sent);
}

}  // namespace
}  // namespace qb::server::web_server
