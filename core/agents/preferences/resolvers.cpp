/*
 * Works out which agent, profile, workspace, executable and arguments apply, from preferences and
 * settings the caller has already loaded. Agent names pass through canonical_agent_id before they
 * are compared or looked up, and entry_for is the shared way to an agent's entry. Blank or empty
 * stored values count as not set, so the next choice applies. Nothing is changed here.
 */
#include "core/agents/preferences/resolvers.h"

#include <algorithm>

#include "core/resources/agents.h"
#include "core/text/trim.h"

namespace qb::agents::preferences {

namespace {

// The pointer leads into prefs and is valid only while that record lives unchanged; null means the
// agent has no entry.
const AgentLaunchPreference* entry_for(const AgentsPrefsFile& prefs, std::string_view agent) {
  auto it = prefs.agents.find(canonical_agent_id(agent));
  return it == prefs.agents.end() ? nullptr : &it->second;
}

}  // namespace

std::string canonical_agent_id(std::string_view name) {
  if (const auto* def = resources::find_agent_def(name)) return def->id;
  return std::string(name);
}

std::optional<std::string> accept_agent_candidate(const std::optional<std::string>& candidate,
                                                  std::span<const std::string> enabled) {
  const auto trimmed = text::non_blank(candidate);
  if (!trimmed) return std::nullopt;
  std::string id = canonical_agent_id(*trimmed);
  // An empty enabled list means no restriction, not that every agent is off. The canonical id is
  // looked up, not the name as given.
  if (enabled.empty() || std::ranges::find(enabled, id) != enabled.end()) return id;
  return std::nullopt;
}

// A candidate that is blank or not enabled is skipped without an error. With b and c enabled, a
// default of "a" in prefs and "c" in settings, the result is "c"; if settings named "a" too, it
// would be "b", the first enabled one.
std::string resolve_agent_id(const AgentsPrefsFile& prefs, const config::Settings& settings) {
  const auto& enabled = settings.enabled_agents;
  if (auto id = accept_agent_candidate(prefs.default_agent, enabled)) return *id;
  if (auto id = accept_agent_candidate(settings.default_agent, enabled)) return *id;
  if (!enabled.empty()) return canonical_agent_id(enabled.front());
  return "codex";
}

std::string resolve_agent_id_with_selection(const AgentsPrefsFile& prefs,
                                            const config::Settings& settings) {
  if (auto id = accept_agent_candidate(prefs.selected_agent, settings.enabled_agents)) return *id;
  return resolve_agent_id(prefs, settings);
}

std::optional<std::string> agent_profile_preference(const AgentsPrefsFile& prefs,
                                                    std::string_view agent) {
  const auto* entry = entry_for(prefs, agent);
  return entry ? text::non_blank(entry->profile_id) : std::nullopt;
}

std::optional<std::string> resolve_agent_profile(const AgentsPrefsFile& prefs,
                                                 const config::Settings& settings,
                                                 std::string_view agent) {
  // For the default agent default_profile_id decides alone: when it is blank the result is no
  // profile, even if the agent's own entry names one.
  if (prefs.default_agent && resolve_agent_id(prefs, settings) == canonical_agent_id(agent)) {
    return text::non_blank(prefs.default_profile_id);
  }
  return agent_profile_preference(prefs, agent);
}

std::filesystem::path agent_workspace(const AgentsPrefsFile& prefs,
                                      const config::Settings& settings, std::string_view agent) {
  const auto* entry = entry_for(prefs, agent);
  // An empty path can be stored, as set_agent_workspace takes it as given, so it is treated here
  // like a missing one.
  if (entry && entry->workspace && !entry->workspace->empty()) return *entry->workspace;
  return settings.default_workspace;
}

std::optional<AgentExecutablePreference> executable_preference(const AgentsPrefsFile& prefs,
                                                               std::string_view agent) {
  const auto* entry = entry_for(prefs, agent);
  // The executable counts only with a path; its other fields alone do not make a preference.
  if (entry && entry->executable && !entry->executable->path.empty()) return entry->executable;
  return std::nullopt;
}

std::vector<std::string> terminal_launch_args(const AgentsPrefsFile& prefs,
                                              std::string_view agent) {
  const auto* entry = entry_for(prefs, agent);
  return entry ? entry->launch_args.terminal : std::vector<std::string>{};
}

std::vector<std::string> acp_launch_args(const AgentsPrefsFile& prefs, std::string_view agent) {
  const auto* entry = entry_for(prefs, agent);
  return entry ? entry->launch_args.acp : std::vector<std::string>{};
}

}  // namespace qb::agents::preferences
