/*
 * Turns the tool catalog into the answer to a tool listing. The records are read once into a
 * static list; each listing writes them to fresh JSON, then walks the schemas and puts the agent
 * ids on their agent-kind properties. The shared catalog therefore stays unchanged, whichever ids
 * are passed.
 */
#include "core/resources/mcp_tools.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/resources/agents.h"
#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

// Gives every agent-kind property of the schema `value`, at any depth, the enumeration `ids`.
void add_agent_kind_enum(json::Json& value, const json::Json& ids) {
  if (value.is_array()) {
    for (json::Json& element : value) add_agent_kind_enum(element, ids);
    return;
  }
  if (!value.is_object()) return;
  json::Json* properties = json::find_member(value, "properties");
  // Only an object under "properties" is searched by name; a list there is merely walked below.
  if (properties != nullptr && properties->is_object()) {
    for (std::string_view name : std::array<std::string_view, 2>{"agent_kind", "kind"}) {
      json::Json* property = json::find_member(*properties, name);
      // An enumeration already present is replaced, not merged with the ids.
      if (property != nullptr && property->is_object()) json::set_member(*property, "enum", ids);
    }
  }
  // Descends into every member, not just "properties", so a schema under "items" is reached too;
  // scalars end the recursion.
  for (auto& [key, member] : value.items()) add_agent_kind_enum(member, ids);
}

}  // namespace

std::span<const McpToolDef> mcp_tool_defs() {
  static const auto catalog = load_embedded_catalog<std::vector<McpToolDef>>("mcp-tools.json");
  return catalog;
}

json::Json mcp_tool_list(std::span<const McpToolDef> tools, const json::Json& agent_ids) {
  json::Json list = json::Json::array();
  for (const McpToolDef& tool : tools) {
    json::Json object = json::to_json(tool);
    if (json::Json* schema = json::find_member(object, "inputSchema")) {
      add_agent_kind_enum(*schema, agent_ids);
    }
    list.push_back(std::move(object));
  }
  json::Json result = json::Json::object();
  result["tools"] = std::move(list);
  return result;
}

json::Json mcp_tool_list() {
  json::Json ids = json::Json::array();
  for (const AgentDef& agent : agent_defs()) ids.push_back(agent.id);
  return mcp_tool_list(mcp_tool_defs(), ids);
}

}  // namespace qb::resources
