#pragma once

// The agent preferences: the agents view of the "launcher" block of settings.json (the selected
// and default agent, the default model profile, and per agent its profile, workspace, executable
// and extra arguments), its readers and every change of it.
//
// Readers work on a settings root and never fail: a block that cannot be read yields the
// all-empty record and a warning. Each change comes in two forms: an edit step on a settings root
// (to run inside config::update_settings_json, alone or together with a caller's own change) and
// a transaction that runs that step in one locked write of settings.json. A change rewrites only
// the view's four keys. An agent entry or a view key that cannot be read is kept exactly as it
// stands unless the change replaces it; a change of one such unreadable agent entry fails with a
// text naming it instead of discarding what the entry holds.

#include <cstddef>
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

namespace qb::agents::preferences {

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

// Record conversions. Reading takes objects only (unknown keys skipped); the error describes the
// first problem. Writing fails only with "path contains invalid UTF-8 characters".
std::expected<AgentsPrefsFile, std::string> agents_prefs_from_json(const json::Json& value);
std::expected<json::Json, std::string> agents_prefs_to_json(const AgentsPrefsFile& prefs);

// --- Readers ---

// The agents view of the root. The all-empty record, silently, when the root is no object or has
// no "launcher"; the all-empty record and a warning when the block cannot be read.
AgentsPrefsFile read_agents_prefs(const json::Json& root);

// read_agents_prefs of settings.json; the all-empty record when the file cannot be read or parsed.
AgentsPrefsFile load_agents_prefs();

// Settings and the agents view from one read of settings.json (an empty object when it fails).
std::pair<config::Settings, AgentsPrefsFile> load_settings_with_prefs();

// --- Launch arguments ---

inline constexpr std::size_t kMaxLaunchArgs = 64;

// The form every change stores: each argument trimmed, blank ones dropped. Fails with
// "<list> launch args cannot exceed 64 entries" or "<list> launch args cannot contain line breaks"
// (a line feed, carriage return or NUL inside an argument), <list> being "terminal" or "acp".
std::expected<AgentLaunchArgs, std::string> normalize_launch_args(AgentLaunchArgs args);

// --- Edit steps (run inside config::update_settings_json) ---

// "selected_agent" becomes the id.
std::expected<void, std::string> set_selected_agent(json::Json& root, std::string_view agent_id);

// "default_agent" becomes the id and "default_profile_id" the profile (cleared when absent).
std::expected<void, std::string> set_default_agent(json::Json& root, std::string_view agent_id,
                                                   std::optional<std::string> profile_id);

// The agent's profile_id (entry created when missing, removed when left empty).
std::expected<void, std::string> set_agent_profile(json::Json& root, std::string_view agent_id,
                                                   std::optional<std::string> profile_id);

// The agent's workspace (entry created when missing).
std::expected<void, std::string> set_agent_workspace(json::Json& root, std::string_view agent_id,
                                                     const std::filesystem::path& workspace);

// Adds the path to "workspaces" (unless listed already), then sets the agent's workspace.
std::expected<void, std::string> set_agent_workspace_and_register(
    json::Json& root, std::string_view agent_id, const std::filesystem::path& workspace);

// The agent's executable, all fields at once (entry removed when left empty).
std::expected<void, std::string> set_agent_executable(
    json::Json& root, std::string_view agent_id,
    std::optional<AgentExecutablePreference> executable);

// The agent's launch arguments, both lists together, after normalize_launch_args (entry removed
// when left empty).
std::expected<void, std::string> set_agent_launch_args(json::Json& root, std::string_view agent_id,
                                                       AgentLaunchArgs launch_args);

// Clears the profile from "default_profile_id" and from every agent entry, and removes every
// empty entry. Run by the deletion of a model profile inside its own settings write.
std::expected<void, std::string> forget_profile(json::Json& root, std::string_view profile_id);

// Clears every agent workspace equal to `workspace` (config::paths_equal) and removes every empty
// entry. Run by the removal of a workspace inside its own settings write.
std::expected<void, std::string> forget_workspace(json::Json& root,
                                                  const std::filesystem::path& workspace);

// --- Transactions: each runs its edit step in one locked write of settings.json ---

std::expected<void, std::string> set_selected_agent(std::string_view agent_id);
std::expected<void, std::string> set_default_agent(std::string_view agent_id,
                                                   std::optional<std::string> profile_id);
std::expected<void, std::string> set_agent_profile(std::string_view agent_id,
                                                   std::optional<std::string> profile_id);
std::expected<void, std::string> set_agent_workspace(std::string_view agent_id,
                                                     const std::filesystem::path& workspace);
std::expected<void, std::string> set_agent_workspace_and_register(
    std::string_view agent_id, const std::filesystem::path& workspace);
std::expected<void, std::string> set_agent_executable(
    std::string_view agent_id, std::optional<AgentExecutablePreference> executable);
std::expected<void, std::string> set_agent_launch_args(std::string_view agent_id,
                                                       AgentLaunchArgs launch_args);

}  // namespace qb::agents::preferences

namespace qb::json {

// The written form of an agent's extra arguments in the launcher preferences: each list only
// when it is not empty.
template <>
struct Describe<agents::preferences::AgentLaunchArgs> {
  using R = agents::preferences::AgentLaunchArgs;
  static constexpr std::string_view name = "AgentLaunchArgs";
  static constexpr auto fields = std::tuple{
      default_field("terminal", &R::terminal, WriteWhen::NotEmpty),
      default_field("acp", &R::acp, WriteWhen::NotEmpty),
  };
};

}  // namespace qb::json
