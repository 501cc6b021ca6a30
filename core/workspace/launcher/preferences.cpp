/*
 * Builds the launcher preferences document and makes the changes to it. The change functions turn
 * agent ids into catalog ids and check what they are asked before storing it, so that a bad
 * request is told apart from a failed write. After a successful store they read the document again
 * through preferences_view, so the answer shows what is stored rather than what was asked for.
 * Settings and agent preferences go through the preference setters or an edit of the settings
 * JSON, while connections are written into the profile itself.
 */
#include "core/workspace/launcher/preferences.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/agents/preferences/resolvers.h"
#include "core/config/settings_update.h"
#include "core/json/json.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/profile_lookups.h"
#include "core/profiles/store.h"
#include "core/resources/agents.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/workspace/roots/roots.h"

namespace qb::workspace::launcher {
namespace {

namespace prefs = agents::preferences;

using Kind = PreferencesError::Kind;

std::unexpected<PreferencesError> fail(Kind kind, std::string text) {
  return std::unexpected(PreferencesError{kind, std::move(text)});
}

std::unexpected<PreferencesError> profile_not_found(std::string_view id) {
  return fail(Kind::ProfileNotFound, fmt::format("profile '{}' not found", id));
}

// The document after a stored change, or the change's failure.
PrefsResult after(std::expected<void, std::string> stored) {
  // A store error always becomes Failed here, so anything that should count as Refused has to be
  // checked before the store call.
  if (!stored) return fail(Kind::Failed, std::move(stored.error()));
  return preferences_view();
}

// The agent's catalog id and the trimmed profile id (none when absent or blank), checked.
// A profile the store reports absent (an invalid id included) is not found.
std::expected<std::pair<std::string, std::optional<std::string>>, PreferencesError>
check_agent_profile(std::string_view agent_id, const std::optional<std::string>& profile_id) {
  // The agent is checked first, so an unknown agent is reported even when the profile is missing
  // too.
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // A blank id such as "  " counts as no profile: the check then succeeds with an empty optional
  // and no profile is loaded.
  auto trimmed = text::non_blank(profile_id);
  if (!trimmed) return std::pair{std::move(*agent), std::optional<std::string>()};
  auto profile = profiles::load_profile(*trimmed);
  if (!profile) return profile_not_found(*trimmed);
  if (!profiles::agent_can_use_profile(*profile, *agent)) {
    return fail(Kind::Refused, fmt::format("profile '{}' cannot launch '{}'", *trimmed, *agent));
  }
  return std::pair{std::move(*agent), std::move(trimmed)};
}

// The "local_agent_api" member of the root, made an object when it is missing or is not one.
json::Json& local_agent_api_member(json::Json& root) {
  json::Json* member = json::find_member(root, "local_agent_api");
  if (!member || !member->is_object()) {
    // A value of another type, such as `true`, is replaced by an empty object. The member is then
    // looked up again, because the earlier pointer was null or pointed at the old value.
    json::set_member(root, "local_agent_api", json::Json::object());
    member = json::find_member(root, "local_agent_api");
  }
  // The reference points into `root`, so use it only while that document is alive and the member
  // is in place.
  return *member;
}

}  // namespace

std::expected<std::string, PreferencesError> require_known_agent(std::string_view agent_id) {
  const resources::AgentDef* def = resources::find_agent_def(agent_id);
  if (!def) return fail(Kind::Refused, fmt::format("unknown agent: '{}'", agent_id));
  // Callers must store this catalog id and not the text they were sent; otherwise an alias or
  // another letter case would be saved as a separate agent.
  return def->id;
}

LauncherPreferencesResponse preferences_view() {
  auto [settings, stored] = prefs::load_settings_with_prefs();
  LauncherPreferencesResponse out;
  out.selected_agent = prefs::resolve_agent_id_with_selection(stored, settings);
  out.default_agent = prefs::resolve_agent_id(stored, settings);
  // A stored default profile belongs to the stored default agent. Without such an agent,
  // default_agent is a resolved fallback, so its own profile preference is shown and any stored
  // default_profile_id is ignored.
  if (stored.default_agent) {
    out.default_profile_id = text::non_blank(stored.default_profile_id);
  } else {
    out.default_profile_id = prefs::agent_profile_preference(stored, out.default_agent);
  }
  out.enabled_agents = settings.enabled_agents;
  for (const auto& [agent, entry] : stored.agents) {
    AgentPreferenceView view;
    view.profile_id = entry.profile_id;
    if (entry.workspace) view.workspace = text::path_display(*entry.workspace);
    // The path comes from the resolver rather than straight from the entry, and it stays unset
    // when the resolver gives none.
    if (auto exe = prefs::executable_preference(stored, agent)) {
      view.executable_path = text::path_display(exe->path);
    }
    view.launch_args = entry.launch_args;
    out.agent_preferences.emplace(agent, std::move(view));
  }
  out.local_agent_api_enabled = settings.local_agent_api.enabled;
  out.local_agent_api_agents.assign(settings.local_agent_api.agents.begin(),
                                    settings.local_agent_api.agents.end());
  out.profile_connections = profiles::connections_by_profile();
  // A profile without connections is left out of the document instead of appearing with an empty
  // map.
  std::erase_if(out.profile_connections, [](const auto& entry) { return entry.second.empty(); });
  return out;
}

PrefsResult change_default_agent(std::string_view agent_id, std::optional<std::string> profile_id) {
  auto checked = check_agent_profile(agent_id, profile_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The checked pair is stored, not the arguments: the catalog id and the trimmed profile id, or
  // none for a blank one.
  return after(prefs::set_default_agent(checked->first, std::move(checked->second)));
}

PrefsResult change_agent_profile(std::string_view agent_id, std::optional<std::string> profile_id) {
  auto checked = check_agent_profile(agent_id, profile_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return after(prefs::set_agent_profile(checked->first, std::move(checked->second)));
}

PrefsResult change_agent_workspace(std::string_view agent_id, std::string_view workspace) {
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // The normalized path is both checked and stored, so the saved folder is the one that was
  // tested.
  const std::filesystem::path dir = roots::normalize_workspace_path(std::string(workspace));
  std::error_code ec;
  // With `ec` the call does not throw; a path that cannot be examined gives false and is refused
  // like a missing folder.
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(Kind::Refused, fmt::format("workspace does not exist or is not a directory: {}",
                                           text::path_display(dir)));
  }
  return after(prefs::set_agent_workspace(*agent, dir));
}

PrefsResult change_agent_launch_args(std::string_view agent_id,
                                     prefs::AgentLaunchArgs launch_args) {
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // Checked before the write, so that a refused list is a refusal and not a failed write.
  auto cleaned = prefs::normalize_launch_args(std::move(launch_args));
  if (!cleaned) return fail(Kind::Refused, std::move(cleaned.error()));
  return after(prefs::set_agent_launch_args(*agent, std::move(*cleaned)));
}

PrefsResult change_selected_agent(std::string_view agent_id) {
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return after(prefs::set_selected_agent(*agent));
}

PrefsResult change_local_agent_api(bool enabled) {
  return after(
      config::update_settings_json([enabled](json::Json& root) -> std::expected<void, std::string> {
        // Only "enabled" is set, so an existing "agents" list in the same object is kept.
        json::set_member(local_agent_api_member(root), "enabled", enabled);
        return {};
      }));
}

PrefsResult change_local_agent_api_agent(std::string_view agent_id, bool enabled) {
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return after(
      config::update_settings_json([&](json::Json& root) -> std::expected<void, std::string> {
        json::Json& api = local_agent_api_member(root);
        // The set removes duplicates and sorts the names. With ["b", 3, " a ", "a"] stored,
        // enabling "c" writes ["a", "b", "c"].
        std::set<std::string> agents;
        if (const json::Json* listed = json::find_member(api, "agents");
            listed && listed->is_array()) {
          for (const auto& entry : *listed) {
            // Entries that are not strings, and blank ones, are skipped without an error, so the
            // next write drops them from the list.
            if (!entry.is_string()) continue;
            if (auto name = text::non_blank(entry.get_ref<const std::string&>())) {
              agents.insert(std::move(*name));
            }
          }
        }
        agents.erase(*agent);
        if (enabled) agents.insert(*agent);
        // Disabling the last agent writes an empty array; the member itself stays.
        json::set_member(api, "agents",
                         json::Json(std::vector<std::string>(agents.begin(), agents.end())));
        return {};
      }));
}

PrefsResult change_profile_connection(const std::string& profile_id, std::string_view agent_id,
                                      const profiles::ProfileConnectionPreference& preference) {
  auto agent = require_known_agent(agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // update_profile reports a rejected preference and a file problem through the same error type.
  // The callback sets this flag so that the two can be told apart afterwards.
  bool refused = false;
  auto updated = profiles::update_profile(
      profile_id, [&](profiles::ProfileDef& profile) -> std::expected<void, std::string> {
        // Normalizing needs the profile's current content, so this check runs inside the update
        // and not before it.
        auto normalized = profiles::normalize_connection_preference(profile, *agent, preference);
        if (!normalized) {
          refused = true;
          return std::unexpected(std::move(normalized.error()));
        }
        // Replaces this agent's whole preference without merging it with the old one; connections
        // of other agents stay as they are.
        profile.connections.insert_or_assign(*agent, std::move(*normalized));
        return {};
      });
  if (!updated) return fail(refused ? Kind::Refused : Kind::Failed, updated.error().message());
  // An update that succeeds with an empty result means there was no such profile. Test for the
  // error first, since `*updated` may only be read on success.
  if (!*updated) return profile_not_found(profile_id);
  return preferences_view();
}

}  // namespace qb::workspace::launcher
