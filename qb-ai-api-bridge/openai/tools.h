#pragma once

// OpenAI-shaped tools (Chat Completions and Responses) to and from the neutral tool records, and
// the reasoning efforts both APIs take.

#include <optional>
#include <string_view>

#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::openai::tools {

// neutral::tools::function_tool_from_json.
std::optional<neutral::BridgeTool> read_function_tool(const json::Json& tool);
// A hosted tool whose "type" names a hosted kind.
std::optional<neutral::HostedTool> read_hosted_tool(const json::Json& tool);
// {"type": "function", "name", "description"?, "parameters", "strict"?}; parameters that are no
// object with members become the object schema node.
json::Json write_responses_function_tool(const neutral::BridgeTool& tool);
// The same, the tool's texts and schema taken over.
json::Json write_responses_function_tool(neutral::BridgeTool&& tool);

// The request's reasoning effort when both OpenAI APIs know it: "none", "minimal", "low",
// "medium", "high" or "xhigh", exactly (no trimming, case matters); none for any other effort.
std::optional<std::string_view> known_effort(
    const std::optional<neutral::ReasoningSettings>& reasoning);

}  // namespace qb::api_bridge::openai::tools
