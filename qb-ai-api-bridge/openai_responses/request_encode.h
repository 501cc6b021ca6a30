#pragma once

// The neutral request written as the body of an upstream Responses request. The body holds only
// what the Responses API takes: reasoning of another API kind (reasoning blocks in messages,
// reasoning items without an id) is left out.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/request.h"

namespace qb::api_bridge::openai_responses::request {

// The whole body: "model", "stream" (only when true), "temperature", "top_p",
// "max_output_tokens", "reasoning" (a known effort only), "instructions", "tools",
// "tool_choice", "input", each only when there is something to write, in this order.
std::expected<json::Json, neutral::BridgeError> encode_request(
    const neutral::BridgeRequest& request);
// The same for a request the caller no longer needs: its texts, ids, values and tool schemas
// are taken over instead of copied.
std::expected<json::Json, neutral::BridgeError> encode_request(neutral::BridgeRequest&& request);
// One "input" item; none for an element the API cannot take.
std::expected<std::optional<json::Json>, neutral::BridgeError> encode_input_item(
    const neutral::BridgeMessage& message);
// "auto", "none", "required", or {"type": "function", "name"}; a hosted choice is "auto".
json::Json encode_tool_choice(const neutral::ToolChoice& choice);
// The texts of the system blocks that are not blank, joined by two line feeds; none when
// nothing is left.
std::optional<std::string> instructions_text(const std::vector<neutral::ContentBlock>& system);
// {"type": "function", "name", "description"?, "parameters", "strict"?}.
json::Json encode_tool(const neutral::BridgeTool& tool);
// The same, the tool's texts and schema taken over.
json::Json encode_tool(neutral::BridgeTool&& tool);

}  // namespace qb::api_bridge::openai_responses::request
