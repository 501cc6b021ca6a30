#include "qb-ai-api-bridge/stream_translator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/completion.h"
#include "qb-ai-api-bridge/split_test_support.h"
#include "qb-ai-api-bridge/testdata_support.h"
#include "qb-ai-api-bridge/translator.h"
#include "qb-ai-api-bridge/wire_test_support.h"

namespace qb::api_bridge {
namespace {

using testing::every_byte;
using wire::testing::compact;

struct Kind {
  ApiType type;
  const char* name;
};
constexpr Kind kKinds[] = {
    {ApiType::OpenAiResponses, "openai_responses"},
    {ApiType::OpenAiChat, "openai_chat"},
    {ApiType::Anthropic, "anthropic_messages"},
    {ApiType::Gemini, "gemini_generate_content"},
};

// The client's bytes of an upstream body cut at `cuts`, and how the stream ended.
struct Outcome {
  std::string bytes;
  std::string error;
};

Outcome translate(ApiType upstream, ApiType client, std::string_view body,
                  const std::vector<std::size_t>& cuts, StreamTranslatorOptions options = {}) {
  options.upstream = upstream;
  options.client = client;
  StreamTranslator translator(std::move(options));
  Outcome run;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t to : ends) {
    auto pushed = translator.push(body.substr(from, to - from), run.bytes);
    from = to;
    if (!pushed) {
      run.error = pushed.error().message();
      return run;
    }
  }
  if (auto finished = translator.finish(run.bytes); !finished)
    run.error = finished.error().message();
  return run;
}

std::vector<std::size_t> random_cuts(std::string_view body, std::mt19937& rng) {
  return testing::random_cuts(body, rng, 40);
}

// The client's stream read back with the client kind's own decoder: what a client makes of it.
completion::CompletionSummary read_back(ApiType client, const std::string& bytes) {
  SseReader reader;
  reader.push(bytes);
  StreamState state;
  std::vector<BridgeStreamEvent> events;
  for (;;) {
    auto step = reader.next();
    if (!step) {
      ADD_FAILURE() << "the client's stream does not read: " << step.error().message();
      break;
    }
    if (*step != SseReader::Step::Event) break;
    auto decoded = translator::decode_stream_event(client, std::move(reader.data()), state);
    if (!decoded) {
      ADD_FAILURE() << "the client's decoder refuses an event: " << decoded.error().message();
      break;
    }
    events.insert(events.end(), decoded->begin(), decoded->end());
  }
  auto end = translator::end_upstream_stream(client, state);
  events.insert(events.end(), end.begin(), end.end());
  return completion::summarize_completion(events);
}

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

std::string chat_chunk(const std::string& delta, const char* finish = "null") {
  return R"(data: {"id":"c","object":"chat.completion.chunk","model":"MiniMax-M2","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

TEST(StreamTranslator, ProviderRulesAndModelOverride) {
  // MiniMax's think tags, split over chunks, become reasoning for every client kind; a chat
  // client reads them as "reasoning_content".
  const std::string minimax = chat_chunk(R"({"role":"assistant","content":"<thi"})") +
                              chat_chunk(R"({"content":"nk>Two lookups.</th"})") +
                              chat_chunk(R"({"content":"ink>Checking both."})") +
                              chat_chunk("{}", R"("stop")");
  std::mt19937 rng(5);
  for (const Kind& client : kKinds) {
    StreamTranslatorOptions options;
    options.compat =
        providers::ProviderCompat::detect("minimax", {}, providers::ThinkingPreference::Unset);
    const Outcome whole = translate(ApiType::OpenAiChat, client.type, minimax, {}, options);
    ASSERT_EQ(whole.error, "") << client.name;
    const completion::CompletionSummary answer = read_back(client.type, whole.bytes);
    EXPECT_EQ(answer.text, "Checking both.") << client.name;
    EXPECT_EQ(answer.reasoning, "Two lookups.") << client.name;
    EXPECT_EQ(whole.bytes.find("think>"), std::string::npos) << client.name;
    EXPECT_EQ(
        translate(ApiType::OpenAiChat, client.type, minimax, random_cuts(minimax, rng), options)
            .bytes,
        whole.bytes)
        << client.name;
  }
  // Without the provider's rules the tags stay text.
  EXPECT_EQ(read_back(ApiType::Anthropic,
                      translate(ApiType::OpenAiChat, ApiType::Anthropic, minimax, {}).bytes)
                .text,
            "<think>Two lookups.</think>Checking both.");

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
