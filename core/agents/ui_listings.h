#pragma once

// The listings that the desktop UI commands list_agents, list_tunnels and list_plugin_registry
// answer: one entry per catalog record, copied in catalog order, each list written as one compact
// JSON array.

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/resources/agent_def.h"
#include "core/resources/plugins.h"
#include "core/resources/tunnels.h"

namespace qb::agents {

struct AgentListEntry {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<std::string> install_type;  // written as null when the agent has none
  std::string pty_command;                  // the terminal command on the platform
  bool direct_only = false;
  bool built_in = false;
  std::string acp_program;
  std::vector<std::string> acp_args;
  std::optional<std::string> acp_npm_package;  // null when none
  std::optional<std::string> acp_bin_name;     // null when none
  bool operator==(const AgentListEntry&) const = default;
};

struct TunnelListEntry {
  std::string id;
  std::string display_name;
  bool operator==(const TunnelListEntry&) const = default;
};

struct PluginRegistryEntry {
  std::string id;
  std::string kind;
  std::string slug;  // the definition's slug, else its id
  std::string name;
  std::string description;
  std::string github;
  bool operator==(const PluginRegistryEntry&) const = default;
};

// The agents that run on `platform` (an empty platform list, or one naming it).
std::vector<AgentListEntry> agent_list(std::span<const resources::AgentDef> defs,
                                       resources::Platform platform = resources::kBuildPlatform);
std::vector<TunnelListEntry> tunnel_list(std::span<const resources::TunnelDef> defs);
// The plugins of kind "channel".
std::vector<PluginRegistryEntry> plugin_registry_list(std::span<const resources::PluginDef> defs);

// The answers of the three commands, over the embedded catalogs.
std::string list_agents_json();
std::string list_tunnels_json();
std::string list_plugin_registry_json();

}  // namespace qb::agents

template <>
struct qb::json::Describe<qb::agents::AgentListEntry> {
  using T = qb::agents::AgentListEntry;
  static constexpr std::string_view name = "AgentListEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("display_name", &T::display_name),
      field("description", &T::description),
      optional_field("install_type", &T::install_type, Absent::Null),
      field("pty_command", &T::pty_command),
      field("direct_only", &T::direct_only),
      field("built_in", &T::built_in),
      field("acp_program", &T::acp_program),
      field("acp_args", &T::acp_args),
      optional_field("acp_npm_package", &T::acp_npm_package, Absent::Null),
      optional_field("acp_bin_name", &T::acp_bin_name, Absent::Null),
  };
};

template <>
struct qb::json::Describe<qb::agents::TunnelListEntry> {
  using T = qb::agents::TunnelListEntry;
  static constexpr std::string_view name = "TunnelListEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("display_name", &T::display_name),
  };
};

template <>
struct qb::json::Describe<qb::agents::PluginRegistryEntry> {
  using T = qb::agents::PluginRegistryEntry;
  static constexpr std::string_view name = "PluginRegistryEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("kind", &T::kind),
      field("slug", &T::slug),
      field("name", &T::name),
      field("description", &T::description),
      field("github", &T::github),
  };
};
