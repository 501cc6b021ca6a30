#pragma once

// How an agent reaches a model profile: directly, in an API kind that both speak, or through
// the local API bridge, which accepts the agent's kind and forwards to another kind of the same
// profile. The user's choice is stored per agent in the profile's "connections"; this module
// resolves it at launch or listing time, normalises a choice before it is saved, and holds the
// table of API kinds each agent speaks.
//
// Agent ids and API kinds compare exactly (case-sensitive); "trimmed" means Unicode white space
// removed at both ends.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/bridge_launch_models.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"

namespace qb::profiles {

// How one agent uses one profile. A direct connection has no bridge target and no models.
struct AgentProfileConnection {
  std::string api_type;  // the kind the agent speaks (and, directly, the kind used upstream)
  std::vector<bridge_launch::BridgeModelEntry> bridge_models;
  std::optional<std::string> bridge_target;
  bool operator==(const AgentProfileConnection&) const = default;
};

// Profile id -> that profile's saved "connections".
using SavedConnections = std::map<std::string, std::map<std::string, ProfileConnectionPreference>>;

// The API kinds an agent speaks, in order of preference; empty for an agent that cannot use
// profiles.
std::vector<std::string> agent_api_kinds(std::string_view agent_id);

// The keys of "api_configs" whose config is enabled, in byte order.
std::vector<std::string> enabled_api_kinds(const ProfileDef& profile);

// A copy of the config stored under exactly `api_kind`, enabled or not.
std::optional<ProfileApiConfig> api_config_for(const ProfileDef& profile,
                                               std::string_view api_kind);

// The agent's first kind that the profile enables, else the agent's first kind; none for an
// agent without kinds.
std::optional<std::string> default_client_api_kind(const ProfileDef& profile,
                                                   std::string_view agent_id);

// Fails with "profile '<id>' does not expose api kind '<kind>'" or "api kind '<kind>' cannot be
// used as a bridge target".
std::expected<void, std::string> validate_bridge_target(const ProfileDef& profile,
                                                        std::string_view api_kind);

// The connection of `agent_id` to `profile` under the saved preferences `saved` (looked up by
// the profile's id); none when the agent cannot use the profile.
std::optional<AgentProfileConnection> lookup_saved_connection(const ProfileDef& profile,
                                                              std::string_view agent_id,
                                                              const SavedConnections& saved);

// lookup_saved_connection with the preferences on disk (connections_by_profile); when the settings
// name a complete image-analysis target, every bridged model accepts images.
std::optional<AgentProfileConnection> resolve_agent_connection(const ProfileDef& profile,
                                                               std::string_view agent_id);

bool agent_can_use_profile(const ProfileDef& profile, std::string_view agent_id);

// The preference as it is saved: the selected kind always set, bridge keys and targets
// trimmed and checked, defaults filled in for enabled entries, blank models and headers
// dropped. Errors: "unsupported connection target: '<agent>'", "<agent> does not support api
// kind '<kind>'", "profile '<id>' has no API kind that can be used as a bridge target" and the
// texts of validate_bridge_target.
std::expected<ProfileConnectionPreference, std::string> normalize_connection_preference(
    const ProfileDef& profile, std::string_view agent_id,
    const ProfileConnectionPreference& preference);

// `dir` joined with "<id>.json"; the id is not checked.
std::filesystem::path profile_path_in(const std::filesystem::path& dir,
                                      std::string_view profile_id);

}  // namespace qb::profiles
