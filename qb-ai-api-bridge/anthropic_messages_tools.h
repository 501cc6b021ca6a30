#pragma once

// Anthropic tools to and from the neutral tool records, the input-schema clean-up on the way to
// Anthropic and the reading of an Anthropic "tool_choice".

#include <optional>
#include <span>

#include "qb-ai-api-bridge/tools.h"

namespace qb::api_bridge::anthropic_messages {

// A custom tool; none for "web_search_20250305", a non-object or a blank name.
std::optional<BridgeTool> read_function_tool(const Json& tool);
// A "web_search_20250305" tool as a hosted web search tool.
std::optional<HostedTool> read_hosted_tool(const Json& tool);
// {"name", "description"?, "input_schema"}: the parameters cleaned, or the object schema node.
Json write_function_tool(const BridgeTool& tool);
// A web search tool as {"type": "web_search_20250305", "name", options...}; none for any other
// kind.
std::optional<Json> write_hosted_tool(const HostedTool& tool);
// A JSON schema cleaned for Anthropic: schema-valued keywords cleaned recursively, keywords of
// the wrong shape dropped, non-schema values become true (at the root: the object schema node).
Json sanitize_input_schema(const Json& schema, bool root);
// The neutral choice of an Anthropic "tool_choice" (null pointer: absent).
std::optional<ToolChoice> read_tool_choice(const Json* tool_choice,
                                           std::span<const HostedTool> hosted_tools);

}  // namespace qb::api_bridge::anthropic_messages
