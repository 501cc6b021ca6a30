#include "qb-ai-api-bridge/openai_tools.h"

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::openai_tools {

std::optional<BridgeTool> read_function_tool(const Json& tool) {
  return tools::function_tool_from_json(tool);
}

}  // namespace qb::api_bridge::openai_tools

namespace qb::api_bridge {
namespace tools {

std::optional<BridgeTool> function_tool_from_json(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* type = json::find_member(tool, "type");
  if (type != nullptr && type->is_string() &&
      hosted_tool_kind_from_type(type->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const Json* function = json::find_member(tool, "function");
  const Json& source = function != nullptr && function->is_object() ? *function : tool;
  auto name = tools::trimmed_name(source);
  if (!name) return std::nullopt;
  BridgeTool out;
  out.name = std::move(*name);
  out.description = wire::string_member(source, "description");
  const Json* parameters = json::find_member(source, "parameters");
  if (parameters == nullptr) parameters = json::find_member(source, "input_schema");
  if (parameters != nullptr) out.parameters = *parameters;
  const Json* strict = json::find_member(source, "strict");
  if (strict != nullptr && strict->is_boolean()) out.strict = strict->get<bool>();
  return out;
}

}  // namespace tools
}  // namespace qb::api_bridge

namespace qb::api_bridge::openai_tools {

std::optional<HostedTool> read_hosted_tool(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const Json* type = json::find_member(tool, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  auto kind = hosted_tool_kind_from_type(type->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  return tools::hosted_tool(tool, ApiType::OpenAiResponses, *kind);
}

Json write_responses_function_tool(const BridgeTool& tool) {
  Json out = Json::object();
  out["type"] = "function";
  out["name"] = tool.name;
  if (tool.description) out["description"] = *tool.description;
  out["parameters"] = tools::object_schema_default(tool.parameters);
  if (tool.strict) out["strict"] = *tool.strict;
  return out;
}

}  // namespace qb::api_bridge::openai_tools
