#pragma once

// The records of the agent launch overrides (agent-launch.json): per agent id, how the agent is
// launched interactively in a terminal. Every refinement may be given for all cases, per
// platform, per terminal, or per platform and terminal; the tables are keyed by platform name
// ("linux", "windows", see catalog_platform.h) and by terminal id, compared exactly.
//
// Reading follows the record layer (see agent_def.h); no key is required, and null stands for
// absence only in `command` and `resume`. "{session_id}" in resume arguments is kept as written.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/resources/catalog_platform.h"

namespace qb::resources {

using LaunchArgs = std::vector<std::string>;
// Environment variables of a launched command, ordered by name.
using LaunchEnv = std::map<std::string, std::string>;
// A table keyed by platform name or by terminal id.
template <class V>
using KeyedTable = std::map<std::string, V>;

// How the agent resumes an earlier session; the keys mean what they mean in AgentLaunchConfig.
struct AgentLaunchResumeConfig {
  std::optional<std::string> command;
  KeyedTable<std::string> platform_commands;
  KeyedTable<std::string> terminal_commands;
  KeyedTable<KeyedTable<std::string>> platform_terminal_commands;
  LaunchArgs args;
  KeyedTable<LaunchArgs> platform_args;
  KeyedTable<LaunchArgs> terminal_args;
  KeyedTable<KeyedTable<LaunchArgs>> platform_terminal_args;
};

struct AgentLaunchConfig {
  std::optional<std::string> command;  // launch command line for every platform and terminal
  KeyedTable<std::string> platform_commands;
  KeyedTable<std::string> terminal_commands;
  KeyedTable<KeyedTable<std::string>> platform_terminal_commands;
  LaunchArgs args;
  KeyedTable<LaunchArgs> platform_args;
  KeyedTable<LaunchArgs> terminal_args;
  KeyedTable<KeyedTable<LaunchArgs>> platform_terminal_args;
  LaunchEnv env;
  KeyedTable<LaunchEnv> platform_env;
  KeyedTable<LaunchEnv> terminal_env;
  KeyedTable<KeyedTable<LaunchEnv>> platform_terminal_env;
  std::optional<AgentLaunchResumeConfig> resume;
};

// agent-launch.json as read: agent id as written -> its launch refinements.
using AgentLaunchCatalog = std::map<std::string, AgentLaunchConfig>;

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::AgentLaunchResumeConfig> {
  using T = qb::resources::AgentLaunchResumeConfig;
  static constexpr std::string_view name = "AgentLaunchResumeConfig";
  static constexpr auto fields = std::tuple{
      optional_field("command", &T::command),
      default_field("platform_commands", &T::platform_commands),
      default_field("terminal_commands", &T::terminal_commands),
      default_field("platform_terminal_commands", &T::platform_terminal_commands),
      default_field("args", &T::args),
      default_field("platform_args", &T::platform_args),
      default_field("terminal_args", &T::terminal_args),
      default_field("platform_terminal_args", &T::platform_terminal_args),
  };
};

template <>
struct qb::json::Describe<qb::resources::AgentLaunchConfig> {
  using T = qb::resources::AgentLaunchConfig;
  static constexpr std::string_view name = "AgentLaunchConfig";
  static constexpr auto fields = std::tuple{
      optional_field("command", &T::command),
      default_field("platform_commands", &T::platform_commands),
      default_field("terminal_commands", &T::terminal_commands),
      default_field("platform_terminal_commands", &T::platform_terminal_commands),
      default_field("args", &T::args),
      default_field("platform_args", &T::platform_args),
      default_field("terminal_args", &T::terminal_args),
      default_field("platform_terminal_args", &T::platform_terminal_args),
      default_field("env", &T::env),
      default_field("platform_env", &T::platform_env),
      default_field("terminal_env", &T::terminal_env),
      default_field("platform_terminal_env", &T::platform_terminal_env),
      optional_field("resume", &T::resume),
  };
};
