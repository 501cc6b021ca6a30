#pragma once

// What one channel plugin instance needs to run: its names, its folder and entry file, its
// configuration from settings.json, and whether its routes carry topics. A plugin runs only when
// settings.json's "channels" object has a member for its id; that member is its configuration.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/plugins/registry.h"

namespace qb::channels {

struct ChannelLaunchSpec {
  std::string kind;         // the plugin id
  std::string instance_id;  // the plugin id
  std::string actor_id;     // the plugin id
  std::string version;
  std::string runtime;
  std::filesystem::path plugin_dir;
  std::filesystem::path entry_path;
  json::Json config;  // the plugin's member of the settings' "channels" object, unchanged
  bool topic_routes = false;
};

// The plugin directory joined with the manifest's entry, unchanged.
std::filesystem::path plugin_entry_path(const plugins::PluginEntry& plugin);

// The entry file with links and ".." resolved, refused when it leaves the plugin folder.
std::expected<std::filesystem::path, std::string> checked_entry_path(
    const plugins::PluginEntry& plugin);

// None when `channels` (the settings' "channels" value) has no member `id`; refused for the ids
// of the built-in channels ("web", "tui") and for an entry outside the plugin folder.
std::expected<std::optional<ChannelLaunchSpec>, std::string> build_plugin_launch_spec(
    std::string_view id, const plugins::PluginEntry& plugin, const json::Json& channels);
// The same with the current settings.
std::expected<std::optional<ChannelLaunchSpec>, std::string> build_plugin_launch_spec(
    std::string_view id, const plugins::PluginEntry& plugin);

// The per-instance folders of a channel plugin (computed only, nothing is created).
struct ChannelInstanceDirs {
  std::filesystem::path cache_dir;  // <data>/.cache/channels/instance-<encoded id>
  std::filesystem::path state_dir;  // <data>/state/channels/instance-<encoded id>
};
// The id is form-urlencoded ("a b/c" -> "a+b%2Fc").
ChannelInstanceDirs channel_instance_dirs(const std::filesystem::path& data_dir,
                                          std::string_view channel_instance_id);
ChannelInstanceDirs channel_instance_dirs(std::string_view channel_instance_id);

}  // namespace qb::channels
