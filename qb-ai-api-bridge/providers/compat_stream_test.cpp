/*
 * Runs a chat stream whose think tags are cut across chunks through the translator with the
 * MiniMax rules, then reads the result back as each client kind would. Every kind is translated
 * once without cuts and once with random cuts, and the bytes of both runs must agree.
 */
#include "qb-ai-api-bridge/providers/compat_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qb-ai-api-bridge/sse/split_test_support.h"
#include "qb-ai-api-bridge/stream_test_support.h"

namespace qb::api_bridge::providers {
namespace {

using api_bridge::testing::Kind;
using api_bridge::testing::kKinds;
using api_bridge::testing::Outcome;
using api_bridge::testing::read_back;
using api_bridge::testing::translate;
using neutral::ApiType;

// Both arguments are pasted in as raw JSON, so a finish reason must bring its own quotes: "null"
// stays a bare null, while R"("stop")" becomes a string.
std::string chat_chunk(const std::string& delta, const char* finish = "null") {
  return R"(data: {"id":"c","object":"chat.completion.chunk","model":"MiniMax-M2","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

TEST(CompatStreamFixups, MiniMaxThinkTagsSplitOverChunksReachEveryClientAsReasoning) {
  // MiniMax's think tags, split over chunks, become reasoning for every client kind; a chat
  // client reads them as "reasoning_content".
  const std::string minimax = chat_chunk(R"({"role":"assistant","content":"<thi"})") +
                              chat_chunk(R"({"content":"nk>Two lookups.</th"})") +
                              chat_chunk(R"({"content":"ink>Checking both."})") +
                              chat_chunk("{}", R"("stop")");
  // The fixed seed makes the cuts repeat from run to run, while sharing the generator across the
  // loop moves its state on between client kinds.
  std::mt19937 rng(5);
  for (const Kind& client : kKinds) {
    CompatStreamFixups rules(ProviderCompat::detect("minimax", {}, ThinkingPreference::Unset));
    StreamTranslatorOptions options;
    // The options hold only a pointer, so the rules object has to outlive the translate call.
    options.fixups = &rules;
    const Outcome whole = translate(ApiType::OpenAiChat, client.type, minimax, {}, options);
    ASSERT_EQ(whole.error, "") << client.name;
    const completion::CompletionSummary answer = read_back(client.type, whole.bytes);
    EXPECT_EQ(answer.text, "Checking both.") << client.name;
    EXPECT_EQ(answer.reasoning, "Two lookups.") << client.name;
    // Searching for "think>" catches the opening and the closing tag alike.
    EXPECT_EQ(whole.bytes.find("think>"), std::string::npos) << client.name;
    // A stream of its own: the rules keep memory of one stream.
    CompatStreamFixups fresh(ProviderCompat::detect("minimax", {}, ThinkingPreference::Unset));
    options.fixups = &fresh;
    const auto cuts = sse::testing::random_cuts(minimax, rng, 9);
    EXPECT_EQ(translate(ApiType::OpenAiChat, client.type, minimax, cuts, options).bytes,
              whole.bytes)
        << client.name;
  }
  // Without the provider's rules the tags stay text.
  EXPECT_EQ(read_back(ApiType::Anthropic,
                      translate(ApiType::OpenAiChat, ApiType::Anthropic, minimax, {}).bytes)
                .text,
            "<think>Two lookups.</think>Checking both.");
}

}  // namespace
}  // namespace qb::api_bridge::providers
