#pragma once

// Anthropic tools to and from the neutral tool records, the input-schema clean-up on the way to
// Anthropic and the reading of an Anthropic "tool_choice".

#include <optional>
#include <span>

#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::anthropic_messages::request {

// A custom tool; none for "web_search_20250305", a non-object or a blank name.
std::optional<neutral::BridgeTool> function_tool_from_json(const json::Json& tool);
// A "web_search_20250305" tool as a hosted web search tool.
std::optional<neutral::HostedTool> hosted_tool_from_json(const json::Json& tool);
// {"name", "description"?, "input_schema"}: the parameters normalised, or the default schema.
json::Json function_tool_to_json(const neutral::BridgeTool& tool);
// The same, the tool's texts and schema taken over.
json::Json function_tool_to_json(neutral::BridgeTool&& tool);
// A web search tool as {"type": "web_search_20250305", "name", options...}; none for any other
// kind.
std::optional<json::Json> hosted_tool_to_json(const neutral::HostedTool& tool);
// {"type": "object", "properties": {}}
json::Json default_input_schema();
// A JSON schema cleaned for Anthropic: schema-valued keywords cleaned recursively, keywords of
// the wrong shape dropped, non-schema values become true (at the top: the default schema).
json::Json normalize_input_schema(const json::Json& schema, bool top_level);
// The same, taking `schema` over when it needs no change.
json::Json normalize_input_schema(json::Json&& schema, bool top_level);
// The neutral choice of an Anthropic "tool_choice" (null pointer: absent): "auto", "none",
// "any"/"required" as strings, {"type": "auto" | "none" | "any"}, {"type": "tool", "name"}.
std::optional<neutral::ToolChoice> decode_tool_choice(const json::Json* tool_choice);
// hosted(kind) when the choice is {"type": "tool", "name"} naming one of the hosted tools (the
// first that matches); otherwise none.
std::optional<neutral::ToolChoice> hosted_tool_choice(
    const json::Json* tool_choice, std::span<const neutral::HostedTool> hosted_tools);

}  // namespace qb::api_bridge::anthropic_messages::request
