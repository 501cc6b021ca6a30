/*
 * Flattens catalog definitions into plain rows and writes those rows as JSON text. The list
 * builders read a borrowed span, copy what they need and keep no state, so tests can pass their
 * own definitions; the functions without arguments run the same builders over the embedded
 * catalogs.
 */
#include "core/agents/ui_listings.h"

#include "core/resources/agents.h"
#include "core/resources/launch.h"

namespace qb::agents {

std::vector<AgentListEntry> agent_list(std::span<const resources::AgentDef> defs,
                                       resources::Platform platform) {
  std::vector<AgentListEntry> out;
  for (const resources::AgentDef& def : defs) {
    if (!resources::supports_platform(def, platform)) continue;
    AgentListEntry entry;
    entry.id = def.id;
    entry.display_name = def.display_name;
    entry.description = def.description;
    if (def.install) entry.install_type = def.install->type;
    // Resolved for the same `platform` as the filter above, so a Windows listing asked for on
    // another system still shows the Windows command.
    entry.pty_command = resources::platform_command(def, platform);
    entry.direct_only = def.direct_only;
    entry.built_in = def.built_in;
    entry.acp_program = def.acp.program;
    entry.acp_args = def.acp.args;
    entry.acp_npm_package = def.acp.npm_package;
    entry.acp_bin_name = def.acp.bin_name;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<TunnelListEntry> tunnel_list(std::span<const resources::TunnelDef> defs) {
  std::vector<TunnelListEntry> out;
  for (const resources::TunnelDef& def : defs) out.push_back({def.id, def.display_name});
  return out;
}

std::vector<PluginRegistryEntry> plugin_registry_list(std::span<const resources::PluginDef> defs) {
  std::vector<PluginRegistryEntry> out;
  for (const resources::PluginDef& def : defs) {
    if (def.kind != "channel") continue;
    // Filled by position: the order must match the fields of PluginRegistryEntry, where a swap of
    // two strings would still compile. Without a slug, id "wecom" also becomes the slug.
    out.push_back(
        {def.id, def.kind, def.slug.value_or(def.id), def.name, def.description, def.github});
  }
  return out;
}

std::string list_agents_json() {
  return json::write_record_compact(agent_list(resources::agent_defs()));
}

std::string list_tunnels_json() {
  return json::write_record_compact(tunnel_list(resources::tunnel_defs()));
}

std::string list_plugin_registry_json() {
  return json::write_record_compact(plugin_registry_list(resources::plugin_defs()));
}

}  // namespace qb::agents
