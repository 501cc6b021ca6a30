/*
 * Builds one status record for each channel plugin, ACP adapter and search plugin, and installs
 * one of them on request. Catalog plugins pass through catalog_record, fill_installed and
 * decide_version in that order, because the last step reads the installed flag and version set
 * before it. Installed plugins outside the catalog get a fixed "ok" instead. An install checks its
 * request, runs the matching installer and then builds the record again with the same functions,
 * so the answer comes from a new look at what is installed.
 */
#include "desktop/onboarding/plugin_manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include "core/agents/install/install_cli.h"
#include "core/channels/launch_spec.h"
#include "core/plugins/installed_package.h"
#include "core/plugins/registry.h"
#include "core/process/env/npm.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "desktop/plugin_install/plugin_install.h"

namespace qb::desktop::onboarding {

namespace asio = boost::asio;

namespace {

// An absent value becomes JSON null, which keeps its key in the record.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

std::string source_name(plugins::PluginSource source) {
  return source == plugins::PluginSource::Project ? "project" : "user";
}

// The installed plugin's version, source and entry path.
void fill_installed(ManagedPluginStatus& status, const plugins::PluginEntry& entry) {
  status.installed = true;
  status.version = plugins::plugin_effective_version(entry);
  status.source = source_name(entry.source);
  status.path = channels::plugin_entry_path(entry).string();
}

// The status, latest version and action of a catalog entry by its installed and published
// versions (a plain text comparison).
asio::awaitable<void> decide_version(ManagedPluginStatus& status, const resources::PluginDef& def,
                                     bool refresh, const UpdateEndpoints& endpoints) {
  // Stays empty without a refresh, when the fetch fails, and when it succeeds but brings no
  // version. An installed plugin then ends as "ok", so a failed update check isn't reported as an
  // error.
  std::optional<std::string> latest;
  if (refresh) {
    auto fetched = co_await fetch_plugin_version(def, endpoints);
    if (fetched && *fetched) latest = **fetched;
  }
  status.latest_version = latest;
  if (!status.installed) {
    status.status = "missing";
    // Both versions must be known, and any difference counts, not just a higher number: installed
    // "1.10.0" against published "1.9.0" gives "outdated" and the action "update".
    status.actions = {"install"};
  } else if (latest && status.version && *latest != *status.version) {
    status.status = "outdated";
    status.actions = {"update"};
  } else {
    status.status = "ok";
    status.actions = {"refresh"};
  }
}

// Fills what the catalog knows. The record still lacks its kind, status, actions and message,
// which im_plugin and search_plugin must add before it is used.
ManagedPluginStatus catalog_record(const resources::PluginDef& def, std::string category) {
  ManagedPluginStatus status;
  status.category = std::move(category);
  status.id = def.id;
  status.name = def.name;
  status.description = def.description;
  status.installable = true;
  status.github = def.github;
  return status;
}

}  // namespace

json::Json to_json(const ManagedPluginStatus& status) {
  json::Json out = json::Json::object();
  out["category"] = status.category;
  out["id"] = status.id;
  out["kind"] = status.kind;
  out["name"] = status.name;
  out["description"] = status.description;
  out["status"] = status.status;
  out["installed"] = status.installed;
  out["installable"] = status.installable;
  out["version"] = optional_text(status.version);
  out["latestVersion"] = optional_text(status.latest_version);
  out["source"] = optional_text(status.source);
  out["path"] = optional_text(status.path);
  out["github"] = optional_text(status.github);
  out["message"] = status.message;
  out["actions"] = status.actions;
  return out;
}

// The entry and endpoints are taken by value, so this coroutine's frame owns them while the
// version fetch is suspended. The references given to decide_version stay valid because it is
// awaited right here.
asio::awaitable<ManagedPluginStatus> im_plugin(resources::PluginDef entry, bool refresh,
                                               UpdateEndpoints endpoints) {
  auto status = catalog_record(entry, "im");
  status.kind = entry.kind;
  if (auto installed = plugins::find_channel_plugin(entry.id)) fill_installed(status, *installed);
  // Must follow fill_installed: with the installed flag still false, a plugin that is present
  // would be reported as "missing".
  co_await decide_version(status, entry, refresh, endpoints);
  status.message = status.installed ? "Plugin is installed" : "Plugin is not installed";
  co_return status;
}

asio::awaitable<ManagedPluginStatus> search_plugin(resources::PluginDef entry, bool refresh,
                                                   UpdateEndpoints endpoints) {
  auto status = catalog_record(entry, "search");
  status.kind = "Search runtime";
  if (auto installed = plugins::find_plugin(entry.id)) fill_installed(status, *installed);
  co_await decide_version(status, entry, refresh, endpoints);
  status.message =
      status.installed ? "Search runtime is installed" : "Search runtime is not installed";
  co_return status;
}

// Works without a version fetch, so an adapter is either "ok" or "missing", and both version
// fields stay empty.
ManagedPluginStatus acp_plugin(const resources::AgentDef& agent) {
  const std::string spec = agent.acp.npm_package.value_or("");
  std::string bin = agent.acp.bin_name.value_or("");
  if (bin.empty()) {
    // With no configured executable name, the last part of the package name serves: for
    // "@scope/tool" the slash is at index 6, so 7 characters are erased and "tool" remains. A name
    // without a slash is kept whole.
    bin = package_name(spec);
    if (const auto slash = bin.rfind('/'); slash != std::string::npos) bin.erase(0, slash + 1);
  }
  ManagedPluginStatus status;
  status.category = "acp";
  status.id = agent.id;
  status.kind = "ACP adapter";
  status.name = agent.display_name + " ACP";
  status.description = "Adapter package " + spec;
  status.installable = true;
  status.installed = plugins::is_plugin_package_installed(spec, bin);
  if (status.installed) {
    // The path may stay empty for an installed adapter when the lookup finds no executable; the
    // status is "ok" all the same.
    if (auto path = process::env::plugin_bin(bin)) status.path = path->string();
    status.status = "ok";
    status.actions = {"refresh"};
    status.message = "ACP adapter is installed";
  } else {
    status.status = "missing";
    status.actions = {"install"};
    status.message = "ACP adapter is not installed";
  }
  return status;
}

asio::awaitable<std::vector<ManagedPluginStatus>> managed_plugins(bool refresh,
                                                                  UpdateEndpoints endpoints) {
  std::vector<ManagedPluginStatus> list;
  std::set<std::string> seen_channels;
  for (const auto& def : resources::plugin_defs()) {
    if (def.kind != "channel") continue;
    // The id is noted whether or not the plugin is installed, so the loop over installed plugins
    // below can't list it a second time.
    seen_channels.insert(def.id);
    list.push_back(co_await im_plugin(def, refresh, endpoints));
  }
  // Installed plugins that the catalog loop didn't cover. They keep installable false and an empty
  // action list, since an install needs a catalog entry.
  for (const auto& summary : plugins::plugin_summaries()) {
    if (seen_channels.contains(summary.id)) continue;
    ManagedPluginStatus status;
    status.category = "im";
    status.id = summary.id;
    status.kind = summary.kind;
    status.name = summary.name;
    status.description = summary.kind + " plugin";
    status.status = "ok";
    status.installed = true;
    status.version = summary.version;
    status.source = source_name(summary.source);
    status.path = summary.entry;
    status.message = "Plugin is installed";
    list.push_back(std::move(status));
  }
  for (const auto& agent : resources::agent_defs()) {
    // The package test comes before acp_plugin, which would otherwise go on with an empty package
    // spec.
    if (!resources::supports_platform(agent) || !agent.acp.npm_package) continue;
    list.push_back(acp_plugin(agent));
  }
  std::set<std::string> seen_search;
  for (const auto& def : resources::plugin_defs()) {
    if (def.kind != "search") continue;
    seen_search.insert(def.id);
    list.push_back(co_await search_plugin(def, refresh, endpoints));
  }
  // The registry is filtered by kind here, and ids already listed from the catalog are skipped. As
  // with the extra channel plugins, these records offer no actions.
  for (const auto& [id, entry] : plugins::load_registry()) {
    if (entry.manifest.kind != "search" || seen_search.contains(id)) continue;
    ManagedPluginStatus status;
    status.category = "search";
    status.id = entry.manifest.id;
    status.kind = "Search runtime";
    status.name = entry.manifest.name;
    status.description = "Host-side web search runtime";
    status.status = "ok";
    status.installed = true;
    status.message = "Search runtime is installed";
    fill_installed(status, entry);
    list.push_back(std::move(status));
  }
  // The categories come out as "acp", "im", "search". Records with equal category and name keep
  // the order in which they were added, so a catalog entry precedes an extra plugin of the same
  // name.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.category, a.name) < std::tie(b.category, b.name);
  });
  co_return list;
}

asio::awaitable<json::Json> managed_plugins_json(bool refresh, UpdateEndpoints endpoints) {
  auto list = co_await managed_plugins(refresh, std::move(endpoints));
  json::Json out = json::Json::array();
  for (const auto& status : list) out.push_back(to_json(status));
  co_return out;
}

}  // namespace qb::desktop::onboarding

namespace qb::desktop::onboarding {

asio::awaitable<std::expected<json::Json, std::string>> install_managed_plugin(
    json::Json request, std::optional<process::env::EnvMap> env) {
  // A request that isn't an object leaves both pointers null and is answered with the missing
  // `category` message. The null checks must stay ahead of the type checks, which dereference the
  // pointers.
  const json::Json* category =
      request.is_object() ? json::find_member(request, "category") : nullptr;
  const json::Json* id_value = request.is_object() ? json::find_member(request, "id") : nullptr;
  const std::string invalid = "invalid args `request` for command `install_managed_plugin`: ";
  if (category == nullptr) co_return std::unexpected(invalid + "missing field `category`");
  if (id_value == nullptr) co_return std::unexpected(invalid + "missing field `id`");
  if (!category->is_string() || !id_value->is_string())
    co_return std::unexpected(invalid + "`category` and `id` must be strings");
  const std::string kind = category->get<std::string>();
  const std::string id = id_value->get<std::string>();
  // Once this check has passed, whatever is neither "acp" nor "im" can be treated as "search" in
  // the branches below.
  if (kind != "im" && kind != "acp" && kind != "search")
    co_return std::unexpected(invalid + "unknown variant `" + kind +
                              "`, expected one of `im`, `acp`, `search`");
  const UpdateEndpoints endpoints = default_update_endpoints();
  plugin_install::InstallHooks hooks;
  // The catalog installer receives the environment through the hooks, while the ACP installer gets
  // it as a direct argument.
  hooks.env = env;

  if (kind == "acp") {
    const auto* agent = resources::agent_def(id);
    // The lookup's result counts only if its own id equals the requested one; a definition found
    // under another id is treated as unknown.
    if (agent == nullptr || agent->id != id)
      co_return std::unexpected(fmt::format("unknown agent '{}'", id));
    if (!agent->acp.npm_package)
      co_return std::unexpected(
          fmt::format("agent '{}' does not use an installable ACP adapter", id));
    // An adapter that is already present is left alone and just reported, unlike the catalog
    // plugins below, which normally go through the installer again.
    if (!acp_plugin(*agent).installed) {
      auto installed = co_await agents::install::install_agent_cli(
          *agent->acp.npm_package, plugins::plugins_dir(), hooks.progress, nullptr, env);
      if (!installed) co_return std::unexpected(installed.error().message());
    }
    // Checked anew rather than taken from the test above, so the answer shows the state after the
    // install.
    co_return to_json(acp_plugin(*agent));
  }

  const auto* def = resources::plugin_def(id);
  if (kind == "im") {
    if (def == nullptr) co_return std::unexpected(fmt::format("unknown IM plugin '{}'", id));
  } else if (def == nullptr || def->kind != "search") {
    co_return std::unexpected(fmt::format("unknown search plugin '{}'", id));
  }
  if (kind == "search") {
    auto status = co_await search_plugin(*def, false, endpoints);
    // A search plugin supplied by the project is answered as it stands, with no install. An empty
    // source compares unequal to "project", so a plugin that isn't installed goes on to the
    // installer.
    if (status.source == "project") co_return to_json(status);
  }
  auto entry = plugin_install::catalog_entry(id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto installed = co_await plugin_install::install_plugin_entry(std::move(*entry), hooks);
  if (!installed) co_return std::unexpected(installed.error().message());
  // With refresh false no latest version is fetched, so the answer can be "ok" or "missing" but
  // not "outdated".
  if (kind == "im") co_return to_json(co_await im_plugin(*def, false, endpoints));
  co_return to_json(co_await search_plugin(*def, false, endpoints));
}

}  // namespace qb::desktop::onboarding
