/*
 * Answers lookups over two embedded catalogs, each parsed when its accessor is first called and
 * then kept until the program ends. Lookups by name normalise the query first, lookups by id
 * compare it untouched, and both scan in order and point into the scanned storage. The launch
 * lookup chains the catalogs: the id found in the first becomes the key into the second. A catalog
 * that fails to load is empty, so lookups in it find nothing.
 */
#include "core/resources/agents.h"

#include <vector>

#include "core/resources/catalog_read.h"
#include "core/text/unicode.h"

namespace qb::resources {
namespace {

constexpr std::string_view kNotAcpCapable =
    " can only be opened directly from the local desktop app. It cannot run as an IM/channel "
    "agent because it does not expose an ACP runtime. Please choose an ACP-compatible agent such "
    "as Codex CLI.";

// Drops only the blanks around the name and keeps its case, so " Foo " is reported as 'Foo'.
std::string unknown_agent(std::string_view name) {
  return "Unknown agent '" + std::string(text::trim_unicode_whitespace(name)) + "'";
}

const AgentDef* exact_id(std::span<const AgentDef> agents, std::string_view id) {
  for (const AgentDef& agent : agents) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

}  // namespace

std::span<const AgentDef> agent_defs() {
  // Initialised once even under concurrent first calls; the const vector never reallocates, so
  // spans and element pointers handed out stay valid until exit.
  static const std::vector<AgentDef> catalog =
      load_embedded_catalog<std::vector<AgentDef>>("agents.json");
  return catalog;
}

const AgentLaunchCatalog& agent_launch_configs() {
  static const AgentLaunchCatalog catalog =
      load_embedded_catalog<AgentLaunchCatalog>("agent-launch.json");
  return catalog;
}

std::string normalize_agent_name(std::string_view name) {
  // Ids and aliases are ASCII, so the ASCII-exact part of Unicode lower-casing decides a match.
  return text::lower_for_ascii_match(text::trim_unicode_whitespace(name));
}

const AgentDef* agent_def(std::string_view id) {
  return exact_id(agent_defs(), id);
}

const AgentDef* find_agent_def(std::span<const AgentDef> agents, std::string_view name) {
  const std::string wanted = normalize_agent_name(name);
  for (const AgentDef& agent : agents) {
    if (agent.id == wanted) return &agent;
    for (const std::string& alias : agent.aliases) {
      if (alias == wanted) return &agent;
    }
  }
  return nullptr;
}

const AgentDef* find_agent_def(std::string_view name) {
  return find_agent_def(agent_defs(), name);
}

std::expected<std::string, std::string> canonical_agent_id(std::string_view name) {
  if (const AgentDef* agent = find_agent_def(name)) return agent->id;
  return std::unexpected(unknown_agent(name));
}

std::expected<const AgentDef*, std::string> acp_agent_def(std::span<const AgentDef> agents,
                                                          std::string_view id) {
  const AgentDef* agent = exact_id(agents, id);
  if (agent == nullptr) return std::unexpected(unknown_agent(id));
  // The trim makes a program of nothing but white space count as empty.
  if (agent->direct_only || text::trim_unicode_whitespace(agent->acp.program).empty()) {
    return std::unexpected(agent->display_name + std::string(kNotAcpCapable));
  }
  return agent;
}

std::expected<const AgentDef*, std::string> acp_agent_def(std::string_view id) {
  return acp_agent_def(agent_defs(), id);
}

const AgentLaunchConfig* agent_launch_config(std::string_view name) {
  const AgentDef* agent = find_agent_def(name);
  // Falling back to the normalised name lets a launch entry be found even for an id the agent
  // catalog lacks.
  const std::string key = agent != nullptr ? agent->id : normalize_agent_name(name);
  const AgentLaunchCatalog& catalog = agent_launch_configs();
  auto it = catalog.find(key);
  return it == catalog.end() ? nullptr : &it->second;
}

}  // namespace qb::resources
