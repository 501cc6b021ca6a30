/*
 * Reads OpenAI tool entries into the neutral tool records and writes function tools back in the
 * flat Responses form. The readers answer none for an entry they do not recognise, so a caller can
 * try one after the other.
 */
#include "qb-ai-api-bridge/openai_tools.h"

#include <array>

#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::openai_tools {

std::optional<BridgeTool> read_function_tool(const Json& tool) {
  return tools::function_tool_from_json(tool);
}

std::optional<HostedTool> read_hosted_tool(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* type = json::find_member(tool, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  auto kind = hosted_tool_kind_from_type(type->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  return tools::hosted_tool(tool, ApiType::OpenAiResponses, *kind);
}

Json write_responses_function_tool(const BridgeTool& tool) {
  return write_responses_function_tool(tool, tool.parameters);
}

// The schema comes from the argument alone; tool.parameters is not looked at here, so a caller can
// substitute another one. "strict" is written whenever it is set, even to false.
Json write_responses_function_tool(const BridgeTool& tool, std::optional<Json> parameters) {
  Json out = json::object_with_room(5);
  out["type"] = "function";
  out["name"] = tool.name;
  if (tool.description) out["description"] = *tool.description;
  out["parameters"] = tools::function_parameters(std::move(parameters));
  if (tool.strict) out["strict"] = *tool.strict;
  return out;
}

std::optional<std::string_view> known_effort(const std::optional<ReasoningSettings>& reasoning) {
  static constexpr std::array<std::string_view, 6> kEfforts{"none",   "minimal", "low",
                                                            "medium", "high",    "xhigh"};
  if (!reasoning || !reasoning->effort) return std::nullopt;
  for (std::string_view effort : kEfforts) {
    // Matching is exact, so "High" gives none. The returned view points at a string literal and
    // stays valid after the request is gone.
    if (*reasoning->effort == effort) return effort;
  }
  return std::nullopt;
}

}  // namespace qb::api_bridge::openai_tools
