#pragma once

// The plugin catalog (plugins.json): the channel plugins and the web search tool the program can
// install, each pinned to a source revision, in catalog order.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"

namespace qb::resources {

struct PluginDef {
  std::string id;
  std::string kind;                 // "channel" (the default) or "search"; not checked here
  std::optional<std::string> slug;  // repository and install folder name; none: the id
  std::string name;
  std::string description;
  std::string github;                      // https URL of the plugin's repository
  std::string revision;                    // pinned commit id, 40 lower-case hex digits
  std::vector<std::string> install_steps;  // "git_clone", "npm_install", "npm_build"
};

// Every plugin of the catalog, loaded once on first use; aborts when the catalog does not read.
std::span<const PluginDef> plugin_defs();

// The first plugin whose id equals `id` exactly, or null. The record lives for the whole run.
const PluginDef* plugin_def(std::string_view id);

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::PluginDef> {
  using T = qb::resources::PluginDef;
  static constexpr std::string_view name = "PluginDef";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      default_field(
          "kind", &T::kind, WriteWhen::Always, +[] { return std::string("channel"); }),
      optional_field("slug", &T::slug),
      field("name", &T::name),
      field("description", &T::description),
      field("github", &T::github),
      field("revision", &T::revision),
      default_field("install_steps", &T::install_steps),
  };
};
