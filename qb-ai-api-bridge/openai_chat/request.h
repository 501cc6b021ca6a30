#pragma once

// Chat Completions requests to and from the neutral request: the client's body decoded, any
// neutral request encoded as an upstream chat body.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/request.h"
#include "qb-ai-api-bridge/openai/content.h"

namespace qb::api_bridge::openai_chat {

namespace request {

// The client's chat body as a neutral request (origin openai-chat, the body kept as received).
// System and developer messages become the system blocks; tool messages tool results; each
// assistant tool call a ToolCall item after its message; other roles raw items. A body that
// does not read as a chat request is an invalid-request error with the reader's message.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request(json::Json body);
// The same read through the request record alone. decode_request reads most bodies straight
// into the neutral request and the rest this way; both ways give the same request.
std::expected<neutral::BridgeRequest, neutral::BridgeError> decode_request_by_record(
    json::Json body);

// The upstream chat body: "model", "stream" (only true), "temperature", "top_p",
// "max_completion_tokens", "reasoning_effort" (an effort the API knows), "tools", "tool_choice",
// then "messages". Consecutive tool calls and
// the assistant content that follows them form one assistant turn.
std::expected<json::Json, neutral::BridgeError> encode_request(
    const neutral::BridgeRequest& request);
// The same for a request the caller no longer needs: its texts, ids, values and tool schemas
// are taken over instead of copied.
std::expected<json::Json, neutral::BridgeError> encode_request(neutral::BridgeRequest&& request);

}  // namespace request

}  // namespace qb::api_bridge::openai_chat
