#pragma once

// Anthropic Messages request bodies to and from the neutral request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/anthropic_messages.h"
#include "qb-ai-api-bridge/request.h"

namespace qb::api_bridge::anthropic_messages::request {

// A client's Messages body as a neutral request. Fails (invalid request, with the reader's text)
// only when the body is no object or does not read as a Messages request.
std::expected<BridgeRequest, BridgeError> decode_request(Json body);
// The same read through the request record alone. decode_request reads most bodies straight
// into the neutral request and the rest this way; both ways give the same request.
std::expected<BridgeRequest, BridgeError> decode_request_by_record(Json body);

// The upstream Messages body of a neutral request: "model", "max_tokens", "stream",
// "temperature", "top_p", "tools", "tool_choice", "thinking", "system", "messages", each only
// when it has a value ("messages" always). No "max_tokens" is made up when the request has none.
std::expected<Json, BridgeError> encode_request(const BridgeRequest& request);
// The same for a request the caller no longer needs: its large values (tool schemas) are taken
// over instead of copied.
std::expected<Json, BridgeError> encode_request(BridgeRequest&& request);

// {"type": "enabled", "budget_tokens"} for the reasoning settings, the budget kept below the
// output limit (4096 when none is given); none when reasoning is off or the limit is too small.
std::optional<Json> encode_thinking(const ReasoningSettings& reasoning,
                                    std::optional<std::uint64_t> max_output_tokens);

// The "tool_choice" object of a neutral choice.
Json encode_tool_choice(const ToolChoice& choice);

// {"role", "content"}.
std::expected<Json, BridgeError> message_json(std::string_view role, AnthropicContent content);

// The turns being built while the conversation is written. At most one of the assistant turn
// (blocks and tool uses) and the pending tool results holds anything at a time.
struct EncodeState {
  std::vector<ContentBlock> system_blocks;
  std::vector<Json> out_messages;
  std::vector<AnthropicContentBlock> assistant_blocks;
  std::vector<AnthropicContentBlock> assistant_tool_uses;
  std::vector<AnthropicContentBlock> pending_tool_results;
};

// Appends the assistant turn (its blocks, then its tool uses) when it holds anything.
std::expected<void, BridgeError> flush_assistant_turn(EncodeState& state);
// Appends the pending tool results as one user message when there are any.
std::expected<void, BridgeError> flush_tool_results(EncodeState& state);

}  // namespace qb::api_bridge::anthropic_messages::request
