#pragma once

// DeepSeek's request rewrites: an explicit thinking switch on its chat and Anthropic endpoints,
// and chat conversations completed before sending.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::deepseek {

// The profile's settings for DeepSeek; each false when the profile has none.
struct DeepSeekFlags {
  bool thinking = false;
  bool replay_reasoning_content = false;
  bool operator==(const DeepSeekFlags&) const = default;
};

inline constexpr std::string_view kReasoningPlaceholder =
    "Previous DeepSeek reasoning content is unavailable from the local bridge.";

// Completes the chat conversation (reasoning replayed only for a client of another API kind
// when both flags are set) and sets "thinking": enabled when thinking is on and the tool
// choice forces no tool, else disabled.
void rewrite_chat_request(const DeepSeekFlags& flags, neutral::ApiType client_api,
                          const json::Json& client_request, json::Json& upstream_request);

// Puts the first non-empty thinking block of an assistant turn first when only tool_use blocks
// precede it.
void order_thinking_first(json::Json& body);

// Orders thinking blocks first and disables thinking where the endpoint cannot think: a forced
// tool, or a web search tool in a request translated from another API kind.
void rewrite_anthropic_request(const DeepSeekFlags& flags, neutral::ApiType client_api,
                               json::Json& upstream_request);

}  // namespace qb::api_bridge::providers::deepseek
