#pragma once

// Answers from the agent preferences: which agent to use, with which profile, in which
// workspace, with which executable and extra arguments. Pure functions of a loaded record (and
// of the typed settings where named); nothing here reads or writes a file.
//
// Every per-agent question looks the agent up by its canonical id: the catalog agent's id when
// the catalog finds the text among ids and aliases (trimmed, lower-cased), else the text as given.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/config/settings.h"

namespace qb::agents::preferences {

// The catalog agent's id for `name`, else `name` unchanged.
std::string canonical_agent_id(std::string_view name);

// The canonical id of the trimmed candidate when it is not blank and `enabled` is empty or holds
// that id exactly; else none.
std::optional<std::string> accept_agent_candidate(const std::optional<std::string>& candidate,
                                                  std::span<const std::string> enabled);

// The record's default agent, the settings' default agent, the first enabled agent, "codex":
// the first that is accepted.
std::string resolve_agent_id(const AgentsPrefsFile& prefs, const config::Settings& settings);

// resolve_agent_id, with the record's selected agent tried first.
std::string resolve_agent_id_with_selection(const AgentsPrefsFile& prefs,
                                            const config::Settings& settings);

// The agent's own profile id, trimmed; none when missing or blank.
std::optional<std::string> agent_profile_preference(const AgentsPrefsFile& prefs,
                                                    std::string_view agent);

// The profile to use for the agent: while the record names a default agent, the agent that
// resolve_agent_id gives uses "default_profile_id" (trimmed; none when blank) and no other
// profile; every other agent uses its own profile id.
std::optional<std::string> resolve_agent_profile(const AgentsPrefsFile& prefs,
                                                 const config::Settings& settings,
                                                 std::string_view agent);

// The agent's workspace when set and not empty, else the settings' default workspace. Unchecked.
std::filesystem::path agent_workspace(const AgentsPrefsFile& prefs,
                                      const config::Settings& settings, std::string_view agent);

// The agent's executable preference when its path is not empty.
std::optional<AgentExecutablePreference> executable_preference(const AgentsPrefsFile& prefs,
                                                               std::string_view agent);

// The agent's extra arguments for a terminal launch and for an ACP start, as stored.
std::vector<std::string> terminal_launch_args(const AgentsPrefsFile& prefs, std::string_view agent);
std::vector<std::string> acp_launch_args(const AgentsPrefsFile& prefs, std::string_view agent);

}  // namespace qb::agents::preferences
