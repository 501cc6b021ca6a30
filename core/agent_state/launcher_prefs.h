#pragma once

// The agents view of the "launcher" block of settings.json: the selected and default agent, the
// default model profile, and per agent its profile, workspace, executable and extra arguments.
//
// Readers work on a settings root and never fail: a block that cannot be read yields the
// defaults and a warning. The edit steps (apply_prefs_edit and its siblings, write_agents_prefs,
// forget_profile, prefs_into_settings) run inside config::update_settings_json. They rewrite
// only the view's keys; an agent entry or a view key that cannot be read is kept exactly as it
// stands unless the edit changes it, and an edit of one such unreadable agent entry fails with a
// text naming it instead of discarding what the entry holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::agent_state {

struct AgentExecutablePreference {
  std::filesystem::path path;
  std::optional<std::filesystem::path> realpath;
  std::optional<std::string> version;
  std::string source = "manual_path";
  std::string source_label = "Manual path";
  std::uint32_t rank = 0;
  std::optional<std::string> package;
  bool operator==(const AgentExecutablePreference&) const = default;
};

struct AgentLaunchArgs {
  std::vector<std::string> terminal;  // extra arguments for a terminal launch
  std::vector<std::string> acp;       // extra arguments for an Agent Client Protocol start
  bool empty() const { return terminal.empty() && acp.empty(); }
  bool operator==(const AgentLaunchArgs&) const = default;
};

struct AgentLaunchPreference {
  std::optional<std::string> profile_id;
  std::optional<std::filesystem::path> workspace;
  std::optional<AgentExecutablePreference> executable;
  AgentLaunchArgs launch_args;
  // No profile, workspace or executable, and both argument lists empty.
  bool empty() const { return !profile_id && !workspace && !executable && launch_args.empty(); }
  bool operator==(const AgentLaunchPreference&) const = default;
};

struct AgentsPrefsFile {
  std::optional<std::string> selected_agent;
  std::optional<std::string> default_agent;  // not the top-level "default_agent"
  std::optional<std::string> default_profile_id;
  std::map<std::string, AgentLaunchPreference> agents;  // by agent id, byte order
  bool operator==(const AgentsPrefsFile&) const = default;
};

// Record conversions. Reading accepts the object form and the positional array form; the error
// describes the first problem. Writing fails only with "path contains invalid UTF-8 characters".
std::expected<AgentsPrefsFile, std::string> agents_prefs_from_json(const json::Json& value);
std::expected<json::Json, std::string> agents_prefs_to_json(const AgentsPrefsFile& prefs);

// --- Readers ---

// The agents view of the root. Defaults, silently, when the root is no object or has no
// "launcher"; defaults and a warning when the block cannot be read.
AgentsPrefsFile read_agents_prefs(const json::Json& root);

// read_agents_prefs of settings.json; defaults when the file cannot be read or parsed.
AgentsPrefsFile load_agents_prefs();

// Settings and the agents view from one read of settings.json (an empty object when it fails).
std::pair<config::Settings, AgentsPrefsFile> load_settings_with_prefs();

// --- Edit steps ---

// Sets the agent's profile_id (entry created when missing, removed when left empty).
std::expected<void, std::string> apply_prefs_edit(json::Json& root, std::string_view agent_id,
                                                  std::optional<std::string> profile_id);

// Sets default_agent to the agent and default_profile_id to the profile (cleared when absent).
std::expected<void, std::string> apply_prefs_edit_value(json::Json& root, std::string_view agent_id,
                                                        std::optional<std::string> profile_id);

// Sets selected_agent.
std::expected<void, std::string> apply_prefs_edit_id(json::Json& root, std::string_view agent_id);

// Sets the agent's executable (entry created when missing, removed when left empty).
std::expected<void, std::string> apply_prefs_edit_pair(
    json::Json& root, std::string_view agent_id,
    std::optional<AgentExecutablePreference> executable);

// Sets the agent's launch arguments (entry created when missing, removed when left empty).
std::expected<void, std::string> apply_prefs_edit_record(json::Json& root,
                                                         std::string_view agent_id,
                                                         AgentLaunchArgs launch_args);

// Sets the agent's workspace (entry created when missing; an entry left empty stays as {}).
std::expected<void, std::string> write_agents_prefs(json::Json& root, std::string_view agent_id,
                                                    std::optional<std::filesystem::path> workspace);

// Clears the profile from default_profile_id and from every agent entry, and removes entries
// left empty.
std::expected<void, std::string> forget_profile(json::Json& root, std::string_view profile_id);

// Clears every agent workspace equal to `workspace` (config::paths_equal) and removes entries
// left empty.
std::expected<void, std::string> prefs_into_settings(json::Json& root,
                                                     const std::filesystem::path& workspace);

}  // namespace qb::agent_state

namespace qb::json {

// The written form of an agent's extra arguments in the launcher preferences: each list only
// when it is not empty.
template <>
struct Describe<agent_state::AgentLaunchArgs> {
  using R = agent_state::AgentLaunchArgs;
  static constexpr std::string_view name = "AgentLaunchArgs";
  static constexpr auto fields = std::tuple{
      default_field("terminal", &R::terminal, WriteWhen::NotEmpty),
      default_field("acp", &R::acp, WriteWhen::NotEmpty),
  };
};

}  // namespace qb::json
