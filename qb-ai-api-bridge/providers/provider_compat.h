#pragma once

// The provider rules of one bridged call: chosen once from the profile's provider, they rewrite
// the upstream request, fix upstream chat bodies before they are read, and fix the neutral events
// decoded from each upstream body. The value keeps the stream fix-ups' memory, so one value
// serves every chunk of a call's answer.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/deepseek.h"
#include "qb-ai-api-bridge/providers/kimi.h"
#include "qb-ai-api-bridge/providers/minimax_think_tags.h"

namespace qb::api_bridge::providers {

// What the profile says about thinking; only Disabled turns it off.
enum class ThinkingPreference : std::uint8_t { Unset, Disabled, Enabled };

// Unset without an effort, Disabled for an off word, Enabled for any other effort (the empty
// one included).
ThinkingPreference thinking_preference(std::optional<std::string_view> effort);

struct ProviderCompat {
  struct None {};
  struct DeepSeek {
    deepseek::DeepSeekFlags flags;
  };
  struct Kimi {
    kimi::KimiStreamState state;
  };
  struct MiMo {};
  struct MiniMax {
    minimax::think_tags::MiniMaxStreamState state;
  };
  struct DashScope {
    bool thinking_enabled = true;
  };
  struct Xai {};
  struct Zai {
    bool thinking_enabled = true;
  };
  using Variant = std::variant<None, DeepSeek, Kimi, MiMo, MiniMax, DashScope, Xai, Zai>;

  // By the exact provider id: "deepseek", "kimi", "mimo", "minimax", "qwen" or "dashscope",
  // "xai", "zai"; None for any other.
  static ProviderCompat detect(std::string_view provider_id, deepseek::DeepSeekFlags flags,
                               ThinkingPreference preference);

  // MiMo's null "tool_calls" in each choice's "message" and "delta" become empty arrays.
  void fix_upstream_response(json::Json& body) const;
  // Kimi's tool-call sections and MiniMax's think tags become blocks of their own.
  void fix_stream_events(std::vector<neutral::BridgeStreamEvent>& events);

  Variant rules;
};

// The rewrite of an upstream chat body; `client_request` is the client's body as received.
void rewrite_chat_request(const ProviderCompat& compat, neutral::ApiType client_api,
                          const json::Json& client_request, json::Json& upstream_request);
// The rewrite of an upstream Anthropic body.
void rewrite_anthropic_request(const ProviderCompat& compat, neutral::ApiType client_api,
                               json::Json& upstream_request);
// The rewrite of an upstream Responses body.
void rewrite_responses_request(const ProviderCompat& compat, json::Json& upstream_request);

}  // namespace qb::api_bridge::providers
