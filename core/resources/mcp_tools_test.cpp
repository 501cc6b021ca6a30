/*
 * Checks the shipped tool catalog, the reading rules of a tool record and the listing built from
 * such records. Shipped data is pinned by name, position and key order, while short JSON texts in
 * the tests cover shapes such as a schema that is null, a string or an array. The listing is
 * checked both with ids chosen by the test and with those of the agent catalog.
 */
#include "core/resources/mcp_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

using json::Json;

// Returns a reference into `list`, so the caller must keep the list in a variable for as long as
// the tool is used. An unknown name throws, which fails the test instead of handing back a dummy.
const Json& tool_named(const Json& list, std::string_view name) {
  for (const Json& tool : list.at("tools")) {
    if (tool.at("name") == name) return tool;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

// Keeps the order in which the object yields its keys, so tests can pin the written order as well
// as the set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ResourcesMcpTools, CatalogHoldsTheSevenToolsWithObjectSchemas) {
  std::vector<std::string> names;
  for (const McpToolDef& tool : mcp_tool_defs()) {
    names.push_back(tool.name);
    EXPECT_EQ(tool.inputSchema.at("type"), "object") << tool.name;
    EXPECT_TRUE(tool.inputSchema.at("properties").is_object()) << tool.name;
    // Exactly one tool may lack "required"; the comparison fails both when that tool gains the key
    // and when another loses it.
    EXPECT_EQ(tool.inputSchema.contains("required"), tool.name != "qb_mcp_get_session_id");
  }
  // Comparing the whole list pins the order too, which the lookups by position here and in the
  // listing test rely on.
  EXPECT_EQ(names, (std::vector<std::string>{"qb_mcp_get_session_id", "qb_mcp_send_file",
                                             "qb_mcp_prepare_handover", "qb_mcp_register_workspace",
                                             "qb_mcp_initialize_subagents",
                                             "qb_mcp_wait_for_subagents", "qb_mcp_preview"}));

  // Position 4 is qb_mcp_initialize_subagents, the one with a nested object schema: its "agents"
  // list describes each element under "items".
  const Json& init = mcp_tool_defs()[4].inputSchema;
  EXPECT_EQ(init.at("required"), Json::parse(R"(["thread_id", "cwd", "mode", "agents"])"));
  EXPECT_EQ(keys_of(init.at("properties").at("mode")),
            (std::vector<std::string>{"type", "enum", "description"}));
  const Json& agents = init.at("properties").at("agents");
  EXPECT_EQ(keys_of(agents), (std::vector<std::string>{"type", "minItems", "maxItems", "items"}));
  EXPECT_EQ(agents.at("items").at("required"), Json::parse(R"(["name", "agent_kind"])"));
  EXPECT_EQ(mcp_tool_defs()[5].inputSchema.at("properties").at("timeout_ms").at("type"), "number");
}

// The first record has its keys shuffled and an unknown "x"; it still reads, and writing it back
// gives the declared field order without "x".
TEST(ResourcesMcpTools, ToolReadsAnySchemaAndWritesItsThreeKeysInOrder) {
  auto read = [](std::string_view text) {
    return read_catalog<std::vector<McpToolDef>>("mcp-tools.json", text);
  };
  auto tools = read(R"([{"inputSchema": "free", "description": "d", "name": "a", "x": 1},
                        {"name": "b", "description": "d", "inputSchema": null}])");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  EXPECT_EQ((*tools)[0].inputSchema, "free");
  // A null schema is a value of its own: the key is present, so the read succeeds.
  EXPECT_TRUE((*tools)[1].inputSchema.is_null());
  EXPECT_EQ(json::to_compact(json::to_json((*tools)[0])),
            R"({"name":"a","description":"d","inputSchema":"free"})");

  // Leaving inputSchema out fails, unlike giving it as null, and so does a repeated field name,
  // even though the first "name" was already usable.
  for (std::string_view broken : {R"([{"name": "a", "description": "d"}])",
                                  R"([{"name": "a", "name": "b", "description": "d",
                                       "inputSchema": {}}])"}) {
    auto result = read(broken);
    ASSERT_FALSE(result.has_value()) << broken;
    EXPECT_TRUE(result.error().starts_with("Failed to parse mcp-tools.json: ")) << result.error();
  }
}

// Uses two made-up ids, so the enumerations found must come from the argument and not from the
// agent catalog.
TEST(ResourcesMcpTools, ToolListGivesEveryAgentKindPropertyTheAgentIds) {
  const Json ids = Json::parse(R"(["qb-agent", "claude"])");
  const Json list = mcp_tool_list(mcp_tool_defs(), ids);
  ASSERT_EQ(list.at("tools").size(), 7u);
  EXPECT_EQ(list.at("tools")[0].at("name"), "qb_mcp_get_session_id");

  // Tools without an agent-kind property come out as written.
  for (std::size_t i : {1u, 3u, 5u}) {
    EXPECT_EQ(list.at("tools")[i], json::to_json(mcp_tool_defs()[i])) << i;
  }
  auto agent_kind = [&](std::string_view tool) -> const Json& {
    return tool_named(list, tool).at("inputSchema").at("properties").at("agent_kind");
  };
  for (std::string_view tool :
       {"qb_mcp_get_session_id", "qb_mcp_prepare_handover", "qb_mcp_preview"}) {
    // The shipped properties have no enumeration of their own, so the added key lands after "type"
    // and "description".
    EXPECT_EQ(keys_of(agent_kind(tool)), (std::vector<std::string>{"type", "description", "enum"}));
    EXPECT_EQ(agent_kind(tool).at("enum"), ids);
  }
  const Json& items = tool_named(list, "qb_mcp_initialize_subagents")
                          .at("inputSchema")
                          .at("properties")
                          .at("agents")
                          .at("items");
  // This property sits inside the element schema of a list, so it is only found by walking through
  // "items".
  EXPECT_EQ(items.at("properties").at("agent_kind").at("enum"), ids);
  // The name must match in full: "agent_type" shares a prefix with "agent_kind" but gets nothing.
  EXPECT_FALSE(tool_named(list, "qb_mcp_get_session_id")
                   .at("inputSchema")
                   .at("properties")
                   .at("agent_type")
                   .contains("enum"));
  // The catalog itself is untouched.
  EXPECT_FALSE(mcp_tool_defs()[0].inputSchema.at("properties").at("agent_kind").contains("enum"));
}

// The schema is an array on purpose. Its elements cover an existing enumeration, a property that
// is no object, a property nested inside another, "properties" given as a list, and a bare number;
// the last two must come back unchanged.
TEST(ResourcesMcpTools, EnumerationReachesArraysAndReplacesAnEnumInPlace) {
  std::vector<McpToolDef> tools = {{"t", "d", Json::parse(R"([
      {"properties": {"kind": {"enum": ["old"], "type": "string"},
                      "agent_kind": "not an object",
                      "nested": {"properties": {"agent_kind": {}}}}},
      {"properties": []},
      7])")}};
  // Copies the tool out, since the list it belongs to is a temporary that ends with this
  // statement.
  const Json out = mcp_tool_list(tools, Json::parse(R"(["a"])")).at("tools")[0];
  EXPECT_EQ(out.at("inputSchema"), Json::parse(R"([
      {"properties": {"kind": {"enum": ["a"], "type": "string"},
                      "agent_kind": "not an object",
                      "nested": {"properties": {"agent_kind": {"enum": ["a"]}}}}},
      {"properties": []},
      7])"));
  // "enum" is still first, so the old value was overwritten where it stood, not removed and
  // appended after "type".
  EXPECT_EQ(keys_of(out.at("inputSchema")[0].at("properties").at("kind")),
            (std::vector<std::string>{"enum", "type"}));
}

// Covers the overload without arguments, which takes its ids from the agent catalog; the order of
// the ids counts as well.
TEST(ResourcesMcpTools, CatalogToolListEnumeratesEveryCatalogAgent) {
  const Json list = mcp_tool_list();
  const Json& kinds = tool_named(list, "qb_mcp_prepare_handover")
                          .at("inputSchema")
                          .at("properties")
                          .at("agent_kind")
                          .at("enum");
  EXPECT_EQ(kinds, Json::parse(R"(["qb-agent", "claude", "claude-desktop", "codex",
      "codex-desktop", "pi", "gemini", "opencode", "cursor", "kiro", "qwen-code"])"));
}

}  // namespace
}  // namespace qb::resources
