#pragma once

// The managed plugin list: the channel plugins and the web search runtime of the plugin catalog,
// the npm ACP adapters of the agent catalog, and any other installed channel or search plugin,
// each with its installed state and, after a refresh, its latest published version. Nothing is
// cached: each list is built anew from the catalogs and the plugins folder.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/process/env/env.h"
#include "core/resources/agent_def.h"
#include "core/resources/plugins.h"
#include "desktop/onboarding/update_checks.h"

namespace qb::desktop::onboarding {

struct ManagedPluginStatus {
  std::string category;  // "im", "acp" or "search"
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string status;  // "ok", "missing" or "outdated"
  bool installed = false;
  bool installable = false;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> source;  // "user" or "project"
  std::optional<std::string> path;
  std::optional<std::string> github;
  std::string message;
  std::vector<std::string> actions;
};

// The record as one JSON object, every key present, in the fixed order.
json::Json to_json(const ManagedPluginStatus& status);

// One catalog channel plugin; with `refresh` its latest version is fetched.
boost::asio::awaitable<ManagedPluginStatus> im_plugin(resources::PluginDef entry, bool refresh,
                                                      UpdateEndpoints endpoints);
// One catalog search plugin.
boost::asio::awaitable<ManagedPluginStatus> search_plugin(resources::PluginDef entry, bool refresh,
                                                          UpdateEndpoints endpoints);
// The npm ACP adapter of an agent whose ACP configuration names a package.
ManagedPluginStatus acp_plugin(const resources::AgentDef& agent);

// The whole list, sorted by category and then name (byte order, stable). Never fails.
boost::asio::awaitable<std::vector<ManagedPluginStatus>> managed_plugins(
    bool refresh, UpdateEndpoints endpoints = default_update_endpoints());

// list_managed_plugins / refresh_managed_plugins: the list as a JSON array.
boost::asio::awaitable<json::Json> managed_plugins_json(
    bool refresh, UpdateEndpoints endpoints = default_update_endpoints());

}  // namespace qb::desktop::onboarding

namespace qb::desktop::onboarding {

// install_managed_plugin {request: {category, id}}: installs (or installs again) one entry of the
// list and answers its status record afterwards, without a refresh. Channel and search plugins go
// through the catalog plugin install; an ACP adapter is installed with npm into the plugins
// folder unless it is already there at its pinned version.
boost::asio::awaitable<std::expected<json::Json, std::string>> install_managed_plugin(
    json::Json request, std::optional<process::env::EnvMap> env = std::nullopt);

}  // namespace qb::desktop::onboarding
