#include "qb-ai-api-bridge/stream_translator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/completion/completion.h"
#include "qb-ai-api-bridge/sse/split_test_support.h"
#include "qb-ai-api-bridge/stream_test_support.h"
#include "qb-ai-api-bridge/testdata/support.h"
#include "qb-ai-api-bridge/translator/translator.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeStreamEvent;
using neutral::FinishReason;
using sse::SseReader;
using testing::Kind;
using testing::kKinds;
using testing::Outcome;
using testing::read_back;
using testing::translate;

std::vector<std::size_t> random_cuts(std::string_view body, std::mt19937& rng) {
  return sse::testing::random_cuts(body, rng, 40);
}

using sse::testing::every_byte;
using wire::testing::compact;

// Every upstream fixture (text, reasoning, two calls with arguments in pieces, usage) carried to
// every client kind: the same bytes however the upstream body is cut, pinned byte for byte, and
// read back by the client kind's decoder as the same answer.
TEST(StreamTranslator, EveryUpstreamToEveryClient) {
  std::mt19937 rng(1218);
  for (const Kind& upstream : kKinds) {
    const std::string body =
        testdata::read(testdata::root() / "streams" / (std::string(upstream.name) + ".sse"));
    ASSERT_FALSE(body.empty()) << upstream.name;
    for (const Kind& client : kKinds) {
      const std::string label = std::string(upstream.name) + " to " + client.name;
      const Outcome whole = translate(upstream.type, client.type, body, {});
      ASSERT_EQ(whole.error, "") << label;
      EXPECT_EQ(translate(upstream.type, client.type, body, every_byte(body)).bytes, whole.bytes)
          << label << " (byte by byte)";
      for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(translate(upstream.type, client.type, body, random_cuts(body, rng)).bytes,
                  whole.bytes)
            << label << " (random split)";
      }
      const auto golden = testdata::root() / "stream_matrix" /
                          (std::string(upstream.name) + ".to_" + client.name + ".sse");
      EXPECT_EQ(whole.bytes, testdata::golden(golden, whole.bytes)) << golden;

      // Only a chat client's stream ends with the end marker.
      const bool chat = client.type == ApiType::OpenAiChat;
      EXPECT_EQ(whole.bytes.ends_with("data: [DONE]\n\n"), chat) << label;
      EXPECT_EQ(whole.bytes.find("[DONE]") != std::string::npos, chat) << label;

      const completion::CompletionSummary answer = read_back(client.type, whole.bytes);
      EXPECT_EQ(answer.text, "Checking both.") << label;
      EXPECT_EQ(answer.reasoning, "The user wants two lookups.") << label;
      ASSERT_EQ(answer.tool_calls.size(), 2u) << label;
      EXPECT_EQ(answer.tool_calls[0].name, "get_weather") << label;
      EXPECT_EQ(answer.tool_calls[0].arguments, R"({"city":"Paris"})") << label;
      EXPECT_EQ(answer.tool_calls[1].name, "get_time") << label;
      EXPECT_EQ(answer.tool_calls[1].arguments, R"({"zone":"Asia/Tokyo"})") << label;
      EXPECT_NE(answer.tool_calls[0].id, answer.tool_calls[1].id) << label;
      // The usage reaches the client in its kind's own members.
      const char* usage = client.type == ApiType::OpenAiChat  ? R"("completion_tokens":12)"
                          : client.type == ApiType::Anthropic ? R"("output_tokens":12)"
                          : client.type == ApiType::OpenAiResponses
                              ? R"("output_tokens":12)"
                              : R"("candidatesTokenCount":12)";
      // (Chat and Responses clients take usage from the answer's end, and an Anthropic
      // upstream's message_stop carries none: its usage does not reach them yet.)
      const bool usage_at_end_only =
          client.type == ApiType::OpenAiChat || client.type == ApiType::OpenAiResponses;
      if (upstream.type != ApiType::Anthropic || !usage_at_end_only) {
        EXPECT_NE(whole.bytes.find(usage), std::string::npos) << label;
      }
      // Responses streams name no finish reason (a completed response is just completed).
      if (upstream.type != ApiType::OpenAiResponses && client.type != ApiType::OpenAiResponses) {
        EXPECT_EQ(answer.finish_reason, FinishReason::ToolCall) << label;
      }
    }
  }
}

// An Anthropic client rejects a delta or stop for a block it was never told had started.
TEST(StreamTranslator, AnthropicClientSeesEveryBlockStartBeforeItsDeltas) {
  for (const Kind& upstream : kKinds) {
    const std::string body =
        testdata::read(testdata::root() / "streams" / (std::string(upstream.name) + ".sse"));
    const Outcome run = translate(upstream.type, ApiType::Anthropic, body, {});
    SseReader reader;
    reader.push(run.bytes);
    std::vector<bool> open;
    std::size_t starts = 0;
    std::string last;
    for (;;) {
      auto step = reader.next();
      ASSERT_TRUE(step.has_value()) << upstream.name;
      if (*step != SseReader::Step::Event) break;
      const Json& data = reader.data();
      last = data.value("type", "");
      ASSERT_EQ(reader.event_name(), last) << upstream.name;
      if (last == "content_block_start") {
        const auto index = data["index"].get<std::size_t>();
        ASSERT_EQ(index, starts++) << upstream.name << ": indexes follow start order";
        open.push_back(true);
      } else if (last == "content_block_delta" || last == "content_block_stop") {
        const auto index = data["index"].get<std::size_t>();
        ASSERT_LT(index, open.size()) << upstream.name << ": " << compact(data);
        ASSERT_TRUE(open[index]) << upstream.name << ": " << compact(data);
        if (last == "content_block_stop") open[index] = false;
      }
    }
    EXPECT_EQ(last, "message_stop") << upstream.name;
    for (std::size_t i = 0; i < open.size(); ++i)
      EXPECT_FALSE(open[i]) << upstream.name << " " << i;
  }
}

// Items that never streamed reach the client whole, each text once: an Anthropic client would
// append a delta to the text its block start already carried.
TEST(StreamTranslator, WholeItemsGiveTheirTextOnce) {
  const std::string body =
      R"(data: {"type":"response.created","response":{"id":"resp_1","model":"m","output":[]}})"
      "\n\n"
      R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Pondering."}]}})"
      "\n\n"
      R"(data: {"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello there."}]}})"
      "\n\n"
      R"(data: {"type":"response.completed","response":{"id":"resp_1","model":"m","status":"completed","output":[]}})"
      "\n\n";
  for (const Kind& client : kKinds) {
    const Outcome run = translate(ApiType::OpenAiResponses, client.type, body, {});
    ASSERT_EQ(run.error, "") << client.name;
    const completion::CompletionSummary answer = read_back(client.type, run.bytes);
    EXPECT_EQ(answer.text, "Hello there.") << client.name << "\n" << run.bytes;
    EXPECT_EQ(answer.reasoning, "Pondering.") << client.name << "\n" << run.bytes;
    if (client.type == ApiType::Anthropic) {
      EXPECT_NE(run.bytes.find(R"("text_delta","text":"Hello there.")"), std::string::npos);
      EXPECT_NE(run.bytes.find(R"("thinking_delta","thinking":"Pondering.")"), std::string::npos);
      for (std::string_view text : {"Hello there.", "Pondering."}) {
        const auto first = run.bytes.find(text);
        EXPECT_EQ(run.bytes.find(text, first + 1), std::string::npos) << text << "\n" << run.bytes;
      }
    }
  }
}

// A refusal streamed in pieces reaches every client whole: as a refusal where the client's kind
// has one, else as text; the answer's text beside it is kept apart.
TEST(StreamTranslator, RefusalsReachEveryClient) {
  auto chat_chunk = [](std::string_view delta, std::string_view finish) {
    return R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":)" +
           std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
  };
  const std::string chat = chat_chunk(R"({"role":"assistant","refusal":"I can"})", "null") +
                           chat_chunk(R"({"refusal":"not help."})", "null") +
                           chat_chunk("{}", R"("stop")") + "data: [DONE]\n\n";
  const std::string responses =
      R"(data: {"type":"response.created","response":{"id":"resp_1","model":"m","output":[]}})"
      "\n\n"
      R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})"
      "\n\n"
      R"(data: {"type":"response.content_part.added","output_index":0,"content_index":0,"part":{"type":"refusal","refusal":""}})"
      "\n\n"
      R"(data: {"type":"response.refusal.delta","output_index":0,"content_index":0,"delta":"I can"})"
      "\n\n"
      R"(data: {"type":"response.refusal.done","output_index":0,"content_index":0,"refusal":"I cannot help."})"
      "\n\n"
      R"(data: {"type":"response.content_part.done","output_index":0,"content_index":0,"part":{"type":"refusal","refusal":"I cannot help."}})"
      "\n\n"
      R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"refusal","refusal":"I cannot help."}]}})"
      "\n\n"
      R"(data: {"type":"response.completed","response":{"id":"resp_1","model":"m","status":"completed","output":[]}})"
      "\n\n";
  struct Upstream {
    ApiType type;
    const std::string& body;
  } upstreams[] = {{ApiType::OpenAiChat, chat}, {ApiType::OpenAiResponses, responses}};
  for (const Upstream& upstream : upstreams) {
    for (const Kind& client : kKinds) {
      const std::string label = std::string(api_type_text(upstream.type)) + " to " + client.name;
      const Outcome run = translate(upstream.type, client.type, upstream.body, {});
      ASSERT_EQ(run.error, "") << label;
      EXPECT_EQ(
          translate(upstream.type, client.type, upstream.body, every_byte(upstream.body)).bytes,
          run.bytes)
          << label;
      const completion::CompletionSummary answer = read_back(client.type, run.bytes);
      const bool has_refusal =
          client.type == ApiType::OpenAiChat || client.type == ApiType::OpenAiResponses;
      EXPECT_EQ(answer.refusal, has_refusal ? "I cannot help." : "") << label << "\n" << run.bytes;
      EXPECT_EQ(answer.text, has_refusal ? "" : "I cannot help.") << label << "\n" << run.bytes;
    }
  }
}

TEST(StreamTranslator, EndsAndFailures) {
  const std::string chunk =
      R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})"
      "\n\n";
  const std::string stop =
      R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\n";

  // Without a usage chunk the end of the upstream body still ends the answer.
  const Outcome no_usage = translate(ApiType::OpenAiChat, ApiType::Anthropic, chunk + stop, {});
  EXPECT_EQ(no_usage.error, "");
  EXPECT_TRUE(
      no_usage.bytes.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
      << no_usage.bytes;

  // Nothing after the end marker is read; an unfinished event at the end is dropped.
  const Outcome after_done =
      translate(ApiType::OpenAiChat, ApiType::OpenAiChat, chunk + "data: [DONE]\n\n" + chunk, {});
  const Outcome cut_off = translate(ApiType::OpenAiChat, ApiType::OpenAiChat,
                                    chunk + chunk.substr(0, chunk.size() - 1), {});
  const Outcome once = translate(ApiType::OpenAiChat, ApiType::OpenAiChat, chunk, {});
  EXPECT_EQ(after_done.bytes, once.bytes);
  EXPECT_EQ(cut_off.bytes, once.bytes);

  // Invalid JSON: the bytes before it were given; the error ends the stream.
  StreamTranslatorOptions to_responses;
  to_responses.upstream = ApiType::OpenAiChat;
  to_responses.client = ApiType::OpenAiResponses;
  StreamTranslator translator(std::move(to_responses));
  std::string out;
  auto pushed = translator.push(chunk + "data: {\n\n" + chunk, out);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(),
            "upstream sent invalid SSE JSON: EOF while parsing an object at line 1 column 1");
  EXPECT_NE(out.find("response.output_text.delta"), std::string::npos);
  EXPECT_TRUE(translator.ended());
  const std::size_t before = out.size();
  EXPECT_TRUE(translator.push(chunk, out).has_value());
  EXPECT_TRUE(translator.finish(out).has_value());
  EXPECT_EQ(out.size(), before);

  // A decoder's refusal is the stream's error, with its text.
  const Outcome refused =
      translate(ApiType::Gemini, ApiType::OpenAiChat, "data: {\"x\":1}\n\n", {});
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.bytes, "");

  // An upstream event with no neutral form is not written to the client: a chat client would get
  // a chunk without "choices".
  const std::string anthropic =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
      "\"model\":\"c\",\"content\":[]}}\n\nevent: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"future_delta\"}}\n\n"
      "event: mystery\ndata: {\"type\":\"mystery\"}\n\n";
  for (const Kind& client : kKinds) {
    const Outcome run = translate(ApiType::Anthropic, client.type, anthropic, {});
    EXPECT_EQ(run.error, "") << client.name;
    EXPECT_EQ(run.bytes.find("future_delta"), std::string::npos) << client.name;
    EXPECT_EQ(run.bytes.find("mystery"), std::string::npos) << client.name;
  }

  // An event larger than the limit.
  StreamTranslatorOptions small;
  small.max_event_bytes = 64;
  EXPECT_EQ(translate(ApiType::OpenAiChat, ApiType::OpenAiChat, chunk, {}, small).error,
            "upstream SSE event exceeds 64 bytes");
}

// Counts where the rules run and renames the upstream's model in chat chunks.
class CountingRules : public StreamFixups {
 public:
  void fix_upstream_event(Json& event) override {
    ++upstream_events;
    json::set_member(event, "model", "fixed");
  }
  void fix_stream_events(std::vector<BridgeStreamEvent>&) override { ++batches; }
  int upstream_events = 0;
  int batches = 0;
};

TEST(StreamTranslator, ProviderRulesRunOnEveryUpstreamEvent) {
  // The chat body fix runs on chat upstreams only; the event fix-ups on every batch and on the
  // end step.
  struct Case {
    ApiType upstream;
    const char* file;
    int upstream_events;
    int batches;
  };
  const Case cases[] = {{ApiType::OpenAiChat, "openai_chat.sse", 10, 11},
                        {ApiType::Anthropic, "anthropic_messages.sse", 0, 20}};
  for (const Case& c : cases) {
    CountingRules rules;
    StreamTranslatorOptions options;
    options.fixups = &rules;
    const Outcome run =
        translate(c.upstream, ApiType::Anthropic,
                  testdata::read(testdata::root() / "streams" / c.file), {}, options);
    EXPECT_EQ(rules.upstream_events, c.upstream_events) << c.file;
    EXPECT_EQ(rules.batches, c.batches) << c.file;
    if (c.upstream == ApiType::OpenAiChat) {
      EXPECT_EQ(read_back(ApiType::Anthropic, run.bytes).model, "fixed");
    }
  }
}

TEST(StreamTranslator, ModelOverride) {
  const std::string body = testdata::read(testdata::root() / "streams" / "openai_chat.sse");
  StreamTranslatorOptions options;
  options.model_override = "client-model";
  for (const Kind& client : kKinds) {
    const Outcome run = translate(ApiType::OpenAiChat, client.type, body, {}, options);
    EXPECT_EQ(run.bytes.find("gpt-4.1"), std::string::npos) << client.name;
    // Gemini stream chunks carry no model.
    if (client.type == ApiType::Gemini) continue;
    EXPECT_EQ(read_back(client.type, run.bytes).model, "client-model") << client.name;
  }
}

}  // namespace
}  // namespace qb::api_bridge
