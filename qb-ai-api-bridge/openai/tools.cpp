/*
 * Converts tool JSON into neutral records, writes a neutral function tool back out as a Responses
 * object, and matches a reasoning effort against a fixed list. Function-tool parsing and the
 * shaping of parameters are left to neutral::tools, while a hosted tool is built there only after
 * its "type" has been recognised here.
 */
#include "qb-ai-api-bridge/openai/tools.h"

#include <array>

#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai::tools {

using json::Json;
using neutral::ApiType;
using neutral::BridgeTool;
using neutral::hosted_tool_kind_from_type;
using neutral::HostedTool;
using neutral::ReasoningSettings;
using neutral::take;

std::optional<BridgeTool> read_function_tool(const Json& tool) {
  return neutral::tools::function_tool_from_json(tool);
}

std::optional<HostedTool> read_hosted_tool(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* type = json::find_member(tool, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  // A string that names no hosted kind, such as "function", ends the read with no tool.
  auto kind = hosted_tool_kind_from_type(type->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  return neutral::tools::hosted_tool(tool, ApiType::OpenAiResponses, *kind);
}

namespace {

// Tool deduces to const BridgeTool or BridgeTool, so one body serves both overloads and take()
// sees the matching constness.
template <class Tool>
Json responses_function_tool(Tool& tool) {
  // "type", "name" and "parameters" are always written; with description and strict the room is 3
  // + 1 + 1 = 5.
  Json out = json::object_with_room(3 + (tool.description ? 1 : 0) + (tool.strict ? 1 : 0));
  json::append_member(out, "type", "function");
  json::append_member(out, "name", take(tool.name));
  if (tool.description) json::append_member(out, "description", take(*tool.description));
  json::append_member(out, "parameters",
                      neutral::tools::function_parameters(take(tool.parameters)));
  // Tests presence, not value, so an explicit false is still written.
  if (tool.strict) json::append_member(out, "strict", *tool.strict);
  return out;
}

}  // namespace

Json write_responses_function_tool(const BridgeTool& tool) {
  return responses_function_tool(tool);
}

Json write_responses_function_tool(BridgeTool&& tool) {
  // A named rvalue reference is an lvalue, so it binds to Tool& as a mutable BridgeTool.
  return responses_function_tool(tool);
}

std::optional<std::string_view> known_effort(const std::optional<ReasoningSettings>& reasoning) {
  static constexpr std::array<std::string_view, 6> kEfforts{"none",   "minimal", "low",
                                                            "medium", "high",    "xhigh"};
  if (!reasoning || !reasoning->effort) return std::nullopt;
  for (std::string_view effort : kEfforts) {
    // Returns the array's entry, a view of a literal, so the result does not depend on the
    // request's lifetime.
    if (*reasoning->effort == effort) return effort;
  }
  return std::nullopt;
}

}  // namespace qb::api_bridge::openai::tools
