// The provider rules over outside input. The first byte picks the part:
// - even: streamed upstream text. The rest is cut into chunks at each byte 0x01 and fed as text
//   deltas of one block to the Kimi and MiniMax stream fix-ups, then the answer ends. However
//   the text is cut, the blocks are the same as for the whole text fed at once; every block
//   that starts stops once.
// - odd: a request body. Every provider's rewrites run on it for each client kind and target,
//   and the answer fix on it as an upstream body; none throws, and a rewrite run twice gives the
//   same body as once where the rule is meant to settle (Kimi, xAI, DashScope).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/providers/events_test_support.h"
#include "qb-ai-api-bridge/providers/provider_compat.h"

namespace {

using namespace qb;
using namespace qb::api_bridge;
using providers::ProviderCompat;
using providers::ThinkingPreference;
using qb::api_bridge::neutral::ApiType;
using qb::api_bridge::neutral::BridgeStreamEvent;
using qb::api_bridge::neutral::ContentBlockStart;
using qb::api_bridge::neutral::ContentBlockStop;
using qb::api_bridge::neutral::Finish;
using qb::api_bridge::neutral::FinishReason;
using qb::api_bridge::neutral::TextBlock;
using qb::api_bridge::neutral::TextDelta;
using qb::json::Json;

constexpr std::string_view kProviders[] = {"deepseek", "kimi",      "mimo", "minimax",
                                           "qwen",     "dashscope", "xai",  "zai"};

std::vector<std::string> fixed_lines(std::string_view provider,
                                     const std::vector<std::string>& chunks) {
  auto compat = ProviderCompat::detect(provider, {}, ThinkingPreference::Unset);
  std::vector<BridgeStreamEvent> all;
  std::vector<BridgeStreamEvent> batch{ContentBlockStart{0, TextBlock{}}};
  compat.fix_stream_events(batch);
  all.insert(all.end(), batch.begin(), batch.end());
  for (const auto& chunk : chunks) {
    batch = {TextDelta{0, chunk}};
    compat.fix_stream_events(batch);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  batch = {ContentBlockStop{0, std::nullopt}, Finish{FinishReason::Stop, std::nullopt, {}}};
  compat.fix_stream_events(batch);
  all.insert(all.end(), batch.begin(), batch.end());

  std::set<std::uint64_t> open;
  for (const auto& event : all) {
    if (const auto* start = std::get_if<ContentBlockStart>(&event)) {
      fuzz::check(open.insert(start->index).second, "a block starts once");
    } else if (const auto* stop = std::get_if<ContentBlockStop>(&event)) {
      fuzz::check(open.erase(stop->index) == 1, "a block stops after its start");
    }
  }
  fuzz::check(open.empty(), "every block stops");
  return providers::testing::lines(all, true);
}

void stream_text(std::string_view text) {
  std::vector<std::string> chunks(1);
  std::string whole;
  for (char c : text) {
    if (c == '\x01') {
      chunks.emplace_back();
    } else {
      chunks.back().push_back(c);
      whole.push_back(c);
    }
  }
  for (std::string_view provider : {"kimi", "minimax"}) {
    fuzz::check(fixed_lines(provider, chunks) == fixed_lines(provider, {whole}),
                "cut text gives the blocks of the whole text");
  }
}

void request_body(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  for (auto provider : kProviders) {
    const auto compat =
        ProviderCompat::detect(provider, {true, true}, ThinkingPreference::Disabled);
    for (auto client_api :
         {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic, ApiType::Gemini}) {
      Json chat = *parsed;
      providers::rewrite_chat_request(compat, client_api, *parsed, chat);
      Json anthropic = *parsed;
      providers::rewrite_anthropic_request(compat, client_api, anthropic);
    }
    Json responses = *parsed;
    providers::rewrite_responses_request(compat, responses);
    Json answer = *parsed;
    compat.fix_upstream_response(answer);

    if (provider == "xai" || provider == "kimi" || provider == "qwen") {
      Json once = *parsed;
      providers::rewrite_chat_request(compat, ApiType::OpenAiChat, *parsed, once);
      providers::rewrite_responses_request(compat, once);
      providers::rewrite_anthropic_request(compat, ApiType::OpenAiChat, once);
      Json twice = once;
      providers::rewrite_chat_request(compat, ApiType::OpenAiChat, *parsed, twice);
      providers::rewrite_responses_request(compat, twice);
      providers::rewrite_anthropic_request(compat, ApiType::OpenAiChat, twice);
      fuzz::check(json::to_compact(once) == json::to_compact(twice), "a rewrite settles");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    stream_text(text);
  } else {
    request_body(text);
  }
  return 0;
}
