/*
 * Works out the agent, profile and folder for a route's new thread.
 * WorkspaceManager::resolve_route_defaults loads settings and launcher preferences afresh on each
 * call and hands them to route_defaults_for, which computes the answer from its arguments. The
 * agent is settled first, because profile and folder both depend on it.
 */
#include "core/workspace/manager/route_defaults.h"

#include <algorithm>

#include "core/agents/preferences/resolvers.h"
#include "core/agents/preferences/workspace_preference.h"
#include "core/launch_sessions/profile_id.h"
#include "core/rt/blocking.h"

namespace qb::workspace::manager {
namespace {

bool is_allowed_dir_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// An absent profile stays absent; a present one is normalised, so that "NONE" and " off " both
// become "direct" while "Kimi" is kept.
std::optional<std::string> normalized(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  return launch_sessions::normalize_profile_id(*profile);
}

}  // namespace

bool is_local_ui_channel(std::string_view channel_kind) {
  return channel_kind == "web" || channel_kind == "tui";
}

ChannelRouteSettings channel_route_settings(const config::Settings& settings,
                                            std::string_view channel_kind) {
  auto it = settings.remote_channels.find(std::string(channel_kind));
  if (it == settings.remote_channels.end()) return {};
  return ChannelRouteSettings{it->second.agent_id, it->second.profile_id};
}

std::optional<std::string> route_profile(std::string_view channel_kind, std::string_view agent_id,
                                         const config::Settings& settings,
                                         const agents::preferences::AgentsPrefsFile& prefs) {
  // A profile set for the channel ends the search; the agent's launch profile is not consulted.
  if (auto channel = channel_route_settings(settings, channel_kind).profile_id)
    return normalized(channel);
  return normalized(agents::preferences::resolve_agent_profile(prefs, settings, agent_id));
}

std::string sanitize_channel_dir(std::string_view channel_kind) {
  std::string out;
  // True while the bytes of a character already replaced may follow. For E4 BC 81, E4 writes "_"
  // and sets it, then BC and 81 are skipped. A continuation byte with no lead byte before it gets
  // a "_" of its own.
  bool in_multibyte = false;
  for (unsigned char c : channel_kind) {
    // Each step adds at most one byte, so checking before the step keeps the result within the
    // limit.
    if (out.size() >= kMaxChannelDirBytes) break;
    if (is_allowed_dir_byte(c)) {
      out.push_back(static_cast<char>(c));
      in_multibyte = false;
    } else if ((c & 0xC0) == 0x80 && in_multibyte) {
      // A continuation byte of the character already replaced.
    } else {
      out.push_back('_');
      in_multibyte = c >= 0xC0;
    }
  }
  // The length is kept but is at least one: "" and "." become "_", ".." becomes "__".
  if (out.empty() || out == "." || out == "..")
    out.assign(std::max<std::size_t>(out.size(), 1), '_');
  return out;
}

RouteDefaults route_defaults_for(std::string_view channel_kind, const config::Settings& settings,
                                 const agents::preferences::AgentsPrefsFile& prefs) {
  if (channel_kind == "web") {
    std::string agent = agents::preferences::resolve_agent_id(prefs, settings);
    auto profile = normalized(agents::preferences::resolve_agent_profile(prefs, settings, agent));
    auto cwd = agents::preferences::agent_workspace_preference(prefs, agent)
                   .value_or(settings.default_workspace);
    return RouteDefaults{std::move(agent), std::move(profile), std::move(cwd)};
  }
  const auto& enabled = settings.enabled_agents;
  // The channel's agent counts if the enabled list is empty or contains it. With enabled {"codex"}
  // and channel agent "claude", the launcher's choice is used instead.
  auto channel_agent = channel_route_settings(settings, channel_kind).agent_id;
  std::string agent = channel_agent && (enabled.empty() ||
                                        std::ranges::find(enabled, *channel_agent) != enabled.end())
                          ? *channel_agent
                          : agents::preferences::resolve_agent_id(prefs, settings);
  auto profile = route_profile(channel_kind, agent, settings, prefs);
  auto cwd = agents::preferences::agent_workspace_preference(prefs, agent);
  if (!cwd) cwd = settings.default_workspace / "im" / sanitize_channel_dir(channel_kind);
  return RouteDefaults{std::move(agent), std::move(profile), std::move(*cwd)};
}

boost::asio::awaitable<RouteDefaults> WorkspaceManager::resolve_route_defaults(
    const RouteKey& route) const {
  // Copied before the wait, so the caller's route is not read after the coroutine resumes.
  const std::string channel_kind = route.channel_kind;
  // Reading the files may block, so it runs on the blocking pool and leaves the runtime thread
  // free for other work.
  auto loading = rt::spawn_blocking([] { return agents::preferences::load_settings_with_prefs(); });
  const auto [settings, prefs] = co_await std::move(loading);
  co_return route_defaults_for(channel_kind, settings, prefs);
}

}  // namespace qb::workspace::manager
