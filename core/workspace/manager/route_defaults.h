#pragma once
// Which agent, profile and folder a new thread of a route gets when nobody named them. Browser
// chats ("web") follow the launcher preferences and work in the default workspace; every other
// channel kind (the IM channels and the terminal dashboard "tui") may name its own agent and
// profile under "remote" → "channels" in the settings and works in a folder of its own below
// <default workspace>/im.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/preferences/launcher.h"
#include "core/config/settings.h"
#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {

// The agent and profile configured for one channel kind, each absent when not set.
struct ChannelRouteSettings {
  std::optional<std::string> agent_id;
  std::optional<std::string> profile_id;

  friend bool operator==(const ChannelRouteSettings&, const ChannelRouteSettings&) = default;
};

// The settings' entry of the channel kind (exact bytes), or an all-absent record.
ChannelRouteSettings channel_route_settings(const config::Settings& settings,
                                            std::string_view channel_kind);

// The channel's own profile, else the agent's launch profile; normalised, or none when neither
// names one.
std::optional<std::string> route_profile(std::string_view channel_kind, std::string_view agent_id,
                                         const config::Settings& settings,
                                         const agents::preferences::AgentsPrefsFile& prefs);

inline constexpr std::size_t kMaxChannelDirBytes = 64;

// A channel kind as the name of one folder: every character outside [A-Za-z0-9._-] becomes "_"
// (a multi-byte UTF-8 character becomes one "_"), the result is cut to kMaxChannelDirBytes, and
// a result that would be empty, "." or ".." is made of "_" instead, so the folder always lies
// directly below the folder it is joined to.
std::string sanitize_channel_dir(std::string_view channel_kind);

// The route defaults for a channel kind from already loaded settings and preferences.
RouteDefaults route_defaults_for(std::string_view channel_kind, const config::Settings& settings,
                                 const agents::preferences::AgentsPrefsFile& prefs);

}  // namespace qb::workspace::manager
