#pragma once

// OpenAI-shaped tools (Chat Completions and Responses) to and from the neutral tool records.

#include <optional>

#include "qb-ai-api-bridge/tools.h"

namespace qb::api_bridge::openai_tools {

// tools::function_tool_from_json.
std::optional<BridgeTool> read_function_tool(const Json& tool);
// A hosted tool whose "type" names a hosted kind.
std::optional<HostedTool> read_hosted_tool(const Json& tool);
// {"type": "function", "name", "description"?, "parameters", "strict"?}; parameters that are no
// object with members become the object schema node.
Json write_responses_function_tool(const BridgeTool& tool);

}  // namespace qb::api_bridge::openai_tools

namespace qb::api_bridge {
namespace tools {

// The function tool of one "tools" entry of an OpenAI request: its "function" object, or the
// entry itself (flat); none for a non-object, a hosted tool type or a blank name. The name is
// trimmed; "parameters" (else "input_schema") is taken as it is.
std::optional<BridgeTool> function_tool_from_json(const Json& tool);

}  // namespace tools
}  // namespace qb::api_bridge
