#pragma once

// Anthropic tools to and from the neutral tool records, the input-schema clean-up on the way to
// Anthropic and the reading of an Anthropic "tool_choice".

#include <optional>
#include <span>

#include "qb-ai-api-bridge/neutral/tools.h"

namespace qb::api_bridge::anthropic_messages::request {

// A custom tool; none for "web_search_20250305", a non-object or a blank name.
std::optional<BridgeTool> function_tool_from_json(const Json& tool);
// A "web_search_20250305" tool as a hosted web search tool.
std::optional<HostedTool> hosted_tool_from_json(const Json& tool);
// {"name", "description"?, "input_schema"}: the parameters normalised, or the default schema.
Json function_tool_to_json(const BridgeTool& tool);
// The same, the tool's texts and schema taken over.
Json function_tool_to_json(BridgeTool&& tool);
// A web search tool as {"type": "web_search_20250305", "name", options...}; none for any other
// kind.
std::optional<Json> hosted_tool_to_json(const HostedTool& tool);
// {"type": "object", "properties": {}}
Json default_input_schema();
// A JSON schema cleaned for Anthropic: schema-valued keywords cleaned recursively, keywords of
// the wrong shape dropped, non-schema values become true (at the top: the default schema).
Json normalize_input_schema(const Json& schema, bool top_level);
// The same, taking `schema` over when it needs no change.
Json normalize_input_schema(Json&& schema, bool top_level);
// The neutral choice of an Anthropic "tool_choice" (null pointer: absent): "auto", "none",
// "any"/"required" as strings, {"type": "auto" | "none" | "any"}, {"type": "tool", "name"}.
std::optional<ToolChoice> decode_tool_choice(const Json* tool_choice);
// hosted(kind) when the choice is {"type": "tool", "name"} naming one of the hosted tools (the
// first that matches); otherwise none.
std::optional<ToolChoice> hosted_tool_choice(const Json* tool_choice,
                                             std::span<const HostedTool> hosted_tools);

}  // namespace qb::api_bridge::anthropic_messages::request
