#pragma once

// Anthropic Messages request bodies to and from the neutral request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/anthropic_messages/bodies.h"
#include "qb-ai-api-bridge/neutral/request.h"

namespace qb::api_bridge::anthropic_messages::request {

// A client's Messages body as a neutral request. Fails (invalid request, with the reader's text)
// only when the body is no object or does not read as a Messages request.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request(json::Json body);
// The same read through the request record alone. decode_request reads most bodies straight
// into the neutral request and the rest this way; both ways give the same request.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request_by_record(
    json::Json body);

// The upstream Messages body of a neutral request: "model", "max_tokens", "stream",
// "temperature", "top_p", "tools", "tool_choice", "thinking", "system", "messages", each only
// when it has a value ("messages" always). No "max_tokens" is made up when the request has none.
std::expected<json::Json, neutral::BridgeError> encode_request(
    const neutral::BridgeRequest& request);
// The same for a request the caller no longer needs: its texts, ids, values and tool schemas
// are taken over instead of copied.
std::expected<json::Json, neutral::BridgeError> encode_request(neutral::BridgeRequest&& request);

// {"type": "enabled", "budget_tokens"} for the reasoning settings, the budget kept below the
// output limit (4096 when none is given); none when reasoning is off or the limit is too small.
std::optional<json::Json> encode_thinking(const neutral::ReasoningSettings& reasoning,
                                          std::optional<std::uint64_t> max_output_tokens);

// The "tool_choice" object of a neutral choice.
json::Json encode_tool_choice(const neutral::ToolChoice& choice);

}  // namespace qb::api_bridge::anthropic_messages::request
