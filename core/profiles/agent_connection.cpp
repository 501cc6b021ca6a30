/*
 * Works out which API kind an agent speaks to a profile, and whether it does so directly or
 * through a bridge to another kind the profile enables. The choice combines the fixed kinds of the
 * agent, the enabled kinds of the profile and the preference saved for the pair.
 * lookup_saved_connection makes that choice, and resolve_agent_connection supplies the saved
 * preferences and adjusts the result by the settings. normalize_connection_preference applies the
 * same target rules to a preference, but reports an error in cases where the lookup falls back.
 */
#include "core/profiles/agent_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/config/settings.h"
#include "core/profiles/bridge_default.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_lookups.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

// An enabled kind outside this list can still be used directly, but validate_bridge_target refuses
// it as a target.
constexpr std::array<std::string_view, 4> kBridgeTargets = {"gemini", "anthropic", "openai-chat",
                                                            "openai-responses"};

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string> default_bridge_target(const std::vector<std::string>& enabled,
                                                 std::string_view agent_id,
                                                 std::string_view api_kind) {
  return default_bridge_api_type(enabled, agent_id, api_kind);
}

// The result points into `saved`, so it must not outlive that map; null means nothing is saved for
// this profile and agent.
const ProfileConnectionPreference* saved_preference(const ProfileDef& profile,
                                                    std::string_view agent_id,
                                                    const SavedConnections& saved) {
  const auto by_profile = saved.find(profile.id);
  if (by_profile == saved.end()) return nullptr;
  const auto by_agent = by_profile->second.find(std::string(agent_id));
  return by_agent == by_profile->second.end() ? nullptr : &by_agent->second;
}

// A disabled entry counts the same as a missing one, so callers need only test for null.
const ProfileBridgePreference* enabled_bridge(const ProfileConnectionPreference& preference,
                                              std::string_view api_kind) {
  const auto it = preference.bridge.find(std::string(api_kind));
  if (it == preference.bridge.end() || !it->second.enabled) return nullptr;
  return &it->second;
}

}  // namespace

// The order is a preference: default_client_api_kind takes the first kind the profile enables, and
// the front one when none matches. An empty list marks an agent that cannot be connected, which
// callers test before going on.
std::vector<std::string> agent_api_kinds(std::string_view agent_id) {
  if (agent_id == "claude" || agent_id == "claude-desktop") return {"anthropic"};
  if (agent_id == "codex" || agent_id == "codex-desktop") return {"openai-responses"};
  if (agent_id == "gemini") return {"gemini"};
  if (agent_id == "opencode") return {"openai-responses", "openai-chat", "anthropic"};
  if (agent_id == "pi" || agent_id == "qb-agent") {
    return {"anthropic", "openai-responses", "openai-chat"};
  }
  return {};
}

std::vector<std::string> enabled_api_kinds(const ProfileDef& profile) {
  std::vector<std::string> kinds;
  for (const auto& [kind, config] : profile.api_configs) {
    if (config.enabled) kinds.push_back(kind);
  }
  return kinds;
}

// Returns a copy of the entry even when it is disabled; callers that care must look at its enabled
// flag.
std::optional<ProfileApiConfig> api_config_for(const ProfileDef& profile,
                                               std::string_view api_kind) {
  const auto it = profile.api_configs.find(std::string(api_kind));
  if (it == profile.api_configs.end()) return std::nullopt;
  return it->second;
}

// For "opencode" and a profile enabling "anthropic" and "openai-chat", the agent's order decides
// and gives "openai-chat". With no kind in common the answer is still the agent's first kind,
// since a bridge may serve it, so a result does not mean that the profile exposes that kind. Only
// an agent without kinds gets nullopt.
std::optional<std::string> default_client_api_kind(const ProfileDef& profile,
                                                   std::string_view agent_id) {
  const auto kinds = agent_api_kinds(agent_id);
  if (kinds.empty()) return std::nullopt;
  const auto enabled = enabled_api_kinds(profile);
  for (const auto& kind : kinds) {
    if (contains(enabled, kind)) return kind;
  }
  return kinds.front();
}

// A target must be both enabled in the profile and listed in kBridgeTargets. The profile is
// checked first, so a kind failing both tests is reported as not exposed.
std::expected<void, std::string> validate_bridge_target(const ProfileDef& profile,
                                                        std::string_view api_kind) {
  if (!contains(enabled_api_kinds(profile), api_kind)) {
    return std::unexpected(
        fmt::format("profile '{}' does not expose api kind '{}'", profile.id, api_kind));
  }
  if (std::find(kBridgeTargets.begin(), kBridgeTargets.end(), api_kind) == kBridgeTargets.end()) {
    return std::unexpected(
        fmt::format("api kind '{}' cannot be used as a bridge target", api_kind));
  }
  return {};
}

std::optional<AgentProfileConnection> lookup_saved_connection(const ProfileDef& profile,
                                                              std::string_view agent_id,
                                                              const SavedConnections& saved) {
  const auto kinds = agent_api_kinds(agent_id);
  if (kinds.empty()) return std::nullopt;
  const auto enabled = enabled_api_kinds(profile);
  const ProfileConnectionPreference* pref = saved_preference(profile, agent_id, saved);

  // The kind the agent speaks: the saved one when the profile serves it, directly or through an
  // enabled bridge with a usable target; else the default.
  std::optional<std::string> kind;
  // A saved kind the agent does not speak is ignored, and the default is used in its place.
  if (pref && pref->selected_api_type && contains(kinds, *pref->selected_api_type)) {
    const std::string& selected = *pref->selected_api_type;
    if (contains(enabled, selected)) {
      kind = selected;
    } else if (const auto* bridge = enabled_bridge(*pref, selected)) {
      const auto target = bridge->target_api_type
                              ? bridge->target_api_type
                              : default_bridge_target(enabled, agent_id, selected);
      // Without a valid target `kind` stays empty, so a stale selection leads to the default below
      // instead of ending the lookup.
      if (target && validate_bridge_target(profile, *target)) kind = selected;
    }
  }
  // This always yields a value, because the agent was shown above to have at least one kind; the
  // dereferences of `kind` below rely on it.
  if (!kind) kind = default_client_api_kind(profile, agent_id);

  if (pref) {
    // An enabled bridge for the chosen kind comes before the direct route, even if the profile
    // serves that kind itself. For "claude" with an "anthropic" bridge to "openai-chat", the
    // result holds "anthropic" as the agent's kind and "openai-chat" as the target.
    if (const auto* bridge = enabled_bridge(*pref, *kind)) {
      const auto target = bridge->target_api_type ? bridge->target_api_type
                                                  : default_bridge_target(enabled, agent_id, *kind);
      if (!target) return std::nullopt;
      // A target that does not validate is passed over, leaving the direct route below as the
      // remaining chance.
      if (validate_bridge_target(profile, *target)) {
        return AgentProfileConnection{
            *kind, bridge_launch::bridge_model_entries(profile, bridge, *target), *target};
      }
    }
  }
  // An empty target marks a direct connection. The check is needed because the default kind may be
  // one the profile does not enable.
  if (contains(enabled, *kind)) return AgentProfileConnection{*kind, {}, std::nullopt};
  return std::nullopt;
}

std::optional<AgentProfileConnection> resolve_agent_connection(const ProfileDef& profile,
                                                               std::string_view agent_id) {
  auto connection = lookup_saved_connection(profile, agent_id, connections_by_profile());
  if (!connection) return std::nullopt;
  const auto settings = config::load_settings();
  // With a complete image input target in the settings, every bridged model is marked as taking
  // images, whatever its own entry says. A direct connection has no bridge models and so passes
  // through unchanged.
  if (is_complete_api_target(settings->service_side.image_input)) {
    for (auto& model : connection->bridge_models) model.capabilities.image_input = true;
  }
  return connection;
}

// Runs the full resolution, so the answer follows the saved preferences and not just the kinds in
// common.
bool agent_can_use_profile(const ProfileDef& profile, std::string_view agent_id) {
  return resolve_agent_connection(profile, agent_id).has_value();
}

std::expected<ProfileConnectionPreference, std::string> normalize_connection_preference(
    const ProfileDef& profile, std::string_view agent_id,
    const ProfileConnectionPreference& preference) {
  const auto kinds = agent_api_kinds(agent_id);
  if (kinds.empty()) {
    return std::unexpected(fmt::format("unsupported connection target: '{}'", agent_id));
  }
  const auto enabled = enabled_api_kinds(profile);
  std::string selected;
  if (auto sent = text::non_blank(preference.selected_api_type)) {
    selected = std::move(*sent);
  } else {
    // Has a value because agents without kinds were turned away above. The default may be a kind
    // the profile does not enable, and that is accepted here.
    selected = *default_client_api_kind(profile, agent_id);
  }
  if (!contains(kinds, selected)) {
    return std::unexpected(fmt::format("{} does not support api kind '{}'", agent_id, selected));
  }

  ProfileConnectionPreference out;
  out.selected_api_type = selected;
  for (const auto& [sent_kind, entry] : preference.bridge) {
    // Kinds are compared and stored trimmed, so two keys differing only in outer whitespace end up
    // as one entry, where the later one kept replaces the earlier.
    const std::string kind(text::trim_unicode_whitespace(sent_kind));
    if (!contains(kinds, kind)) {
      return std::unexpected(fmt::format("{} does not support api kind '{}'", agent_id, kind));
    }
    auto target = text::non_blank(entry.target_api_type);
    if (target) {
      auto valid = validate_bridge_target(profile, *target);
      if (!valid && entry.enabled) return std::unexpected(std::move(valid.error()));
      // A disabled bridge with an unusable target only loses that target; the same target on an
      // enabled bridge fails the whole call.
      if (!valid) target.reset();
    } else if (entry.enabled) {
      // The default is written into the result, so an enabled bridge leaves here with an explicit
      // target.
      target = default_bridge_target(enabled, agent_id, kind);
      if (!target) {
        return std::unexpected(fmt::format(
            "profile '{}' has no API kind that can be used as a bridge target", profile.id));
      }
      if (auto valid = validate_bridge_target(profile, *target); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }

    ProfileBridgePreference normalized;
    normalized.enabled = entry.enabled;
    normalized.target_api_type = target;
    for (const auto& model : entry.models) {
      auto upstream = text::non_blank(model.upstream_model);
      // An entry without an upstream model is dropped silently, whereas a blank fake_model_id
      // merely becomes empty.
      if (!upstream) continue;
      normalized.models.push_back(ProfileBridgeModelPreference{
          std::move(upstream), text::non_blank(model.fake_model_id), model.capabilities});
    }
    // Headers are carried over for enabled bridges only; normalizing a disabled one discards them.
    if (entry.enabled) {
      // Names sorted as sent, so of two names that trim alike the later one wins.
      for (const auto& [name, value] : entry.headers) {
        const std::string_view trimmed = text::trim_unicode_whitespace(name);
        if (!trimmed.empty()) normalized.headers.insert_or_assign(std::string(trimmed), value);
      }
    }
    // A disabled entry left with neither target nor models holds nothing worth keeping. Headers
    // need no test, as they are empty for a disabled entry.
    if (!normalized.enabled && !normalized.target_api_type && normalized.models.empty()) continue;
    out.bridge.insert_or_assign(kind, std::move(normalized));
  }
  return out;
}

std::filesystem::path profile_path_in(const std::filesystem::path& dir,
                                      std::string_view profile_id) {
  // The suffix is appended to the id as text, so a dot inside the id survives: "a.b" becomes
  // "a.b.json", where replacing the extension would give "a.json".
  return dir / (std::string(profile_id) + ".json");
}

}  // namespace qb::profiles
