/*
 * Turns a plugin and the settings' channel table into a launch spec, or into a reason for refusing
 * it. The shorter builder loads the settings and hands them to the longer one, which checks the
 * id, then the configuration, then the entry path, and fills the spec only when all three pass.
 * The folder helpers stand apart from that flow.
 */
#include "core/channels/launch_spec.h"

#include <fmt/format.h>

#include <system_error>

#include "core/agents/detection/classify.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/http/form.h"

namespace qb::channels {

namespace {

// The local chats; no plugin may take their place.
bool reserved_id(std::string_view id) {
  return id == "web" || id == "tui";
}

}  // namespace

std::filesystem::path plugin_entry_path(const plugins::PluginEntry& plugin) {
  return plugin.dir / plugin.manifest.entry;
}

std::expected<std::filesystem::path, std::string> checked_entry_path(
    const plugins::PluginEntry& plugin) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist, so a missing entry file is not
  // refused here.
  const auto dir = std::filesystem::weakly_canonical(plugin.dir, ec);
  std::filesystem::path entry;
  // Skipped after a failure, because a successful second call would clear the first error.
  if (!ec) entry = std::filesystem::weakly_canonical(plugin_entry_path(plugin), ec);
  // An entry of "." resolves to the folder itself and "../x" to a sibling; both are refused.
  if (ec || plugin.manifest.entry.empty() || entry == dir ||
      !agents::detection::path_within(entry, dir)) {
    return std::unexpected(fmt::format("channel plugin {}: entry \"{}\" is not inside its folder",
                                       plugin.manifest.id, plugin.manifest.entry));
  }
  return entry;
}

std::expected<std::optional<ChannelLaunchSpec>, std::string> build_plugin_launch_spec(
    std::string_view id, const plugins::PluginEntry& plugin, const json::Json& channels) {
  if (reserved_id(id))
    return std::unexpected(fmt::format("channel plugin id \"{}\" is reserved", id));
  const json::Json* member = json::find_member(channels, id);
  // Not an error, and tested before the entry, so an unconfigured plugin with a bad entry still
  // gives none.
  if (member == nullptr) return std::nullopt;
  auto entry = checked_entry_path(plugin);
  if (!entry) return std::unexpected(std::move(entry.error()));
  ChannelLaunchSpec spec;
  spec.kind = std::string(id);
  spec.instance_id = spec.kind;
  spec.actor_id = spec.kind;
  spec.version = plugins::plugin_effective_version(plugin);
  spec.runtime = plugin.manifest.runtime;
  // Kept as registered, while entry_path is resolved; the two can differ in prefix when the folder
  // is reached through a link.
  spec.plugin_dir = plugin.dir;
  spec.entry_path = std::move(*entry);
  spec.config = *member;
  spec.topic_routes = plugin.manifest.capabilities.topic_scope == plugins::TopicScope::Topic;
  return spec;
}

std::expected<std::optional<ChannelLaunchSpec>, std::string> build_plugin_launch_spec(
    std::string_view id, const plugins::PluginEntry& plugin) {
  const auto settings = config::load_settings();
  return build_plugin_launch_spec(id, plugin, settings->channels);
}

ChannelInstanceDirs channel_instance_dirs(const std::filesystem::path& data_dir,
                                          std::string_view channel_instance_id) {
  const std::string name = "instance-" + http::form_urlencode(channel_instance_id);
  return {data_dir / ".cache" / "channels" / name, data_dir / "state" / "channels" / name};
}

ChannelInstanceDirs channel_instance_dirs(std::string_view channel_instance_id) {
  return channel_instance_dirs(config::data_dir(), channel_instance_id);
}

}  // namespace qb::channels
