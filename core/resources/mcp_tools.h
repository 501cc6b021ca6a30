#pragma once

// The MCP tool catalog (mcp-tools.json): the tools the program's MCP endpoint offers to coding
// agents, in catalog order, and the "tools/list" result built from them.

#include <span>
#include <string>
#include <tuple>

#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::resources {

struct McpToolDef {
  std::string name;  // "qb_mcp_..."
  std::string description;
  json::Json inputSchema;  // JSON Schema of the arguments; any value, null included
};

// Every tool of the catalog, loaded once on first use; aborts when it does not read.
std::span<const McpToolDef> mcp_tool_defs();

// The result of "tools/list": {"tools": [...]} with each tool written as name, description,
// inputSchema, and every "agent_kind" or "kind" property at any depth of the schemas given
// "enum": `agent_ids`. Built anew on each call.
json::Json mcp_tool_list(std::span<const McpToolDef> tools, const json::Json& agent_ids);

// The same for the catalog's tools, the enumeration holding the id of every catalog agent in
// catalog order.
json::Json mcp_tool_list();

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::McpToolDef> {
  using T = qb::resources::McpToolDef;
  static constexpr std::string_view name = "McpToolDef";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("description", &T::description),
      field("inputSchema", &T::inputSchema),
  };
};
