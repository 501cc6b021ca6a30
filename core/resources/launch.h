#pragma once

// How an agent is launched in a terminal: the command, arguments and environment of a fresh
// launch and the command of a resumed session, from the agent's AgentDef and its launch entry in
// agent-launch.json. Platform-keyed tables are read under the key of `platform` only (the
// build's platform unless a caller asks for another); terminal-keyed tables only when a terminal
// id is given. Keys are compared exactly. A value that is present but empty (an empty command, an
// empty list) counts as present and stops the search.
//
// The forms taking `entry` resolve against that launch entry (null: the agent has none); the
// others look the entry up with agent_launch_config(agent.id).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/resources/agent_def.h"
#include "core/resources/agent_launch.h"
#include "core/resources/catalog_platform.h"

namespace qb::resources {

using TerminalId = std::optional<std::string_view>;

// The command and arguments that resume an earlier session.
struct ResumePlan {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const ResumePlan&) const = default;
};

// Whether the agent is offered on `platform`: its platform list is empty or names it.
bool supports_platform(const AgentDef& agent, Platform platform = kBuildPlatform);

// The agent's terminal command on `platform`, from agents.json alone.
const std::string& platform_command(const AgentDef& agent, Platform platform = kBuildPlatform);

// The launch entry's command: per platform and terminal, per terminal, per platform, for all;
// null when it gives none.
const std::string* command_for(const AgentLaunchConfig& entry, TerminalId terminal,
                               Platform platform = kBuildPlatform);

// The command line of a fresh launch: the entry's command, else platform_command.
std::string launch_command(const AgentDef& agent, const AgentLaunchConfig* entry,
                           TerminalId terminal, Platform platform = kBuildPlatform);
std::string launch_command(const AgentDef& agent, TerminalId terminal = std::nullopt,
                           Platform platform = kBuildPlatform);

// The arguments of a fresh launch: args, then the platform's, then with a terminal the
// terminal's and the platform-and-terminal's. No placeholder is replaced.
LaunchArgs launch_args(const AgentDef& agent, const AgentLaunchConfig* entry, TerminalId terminal,
                       Platform platform = kBuildPlatform);
LaunchArgs launch_args(const AgentDef& agent, TerminalId terminal = std::nullopt,
                       Platform platform = kBuildPlatform);

// The extra environment of a fresh launch, ordered by name; later layers (platform, terminal,
// platform and terminal) replace the values of earlier ones.
LaunchEnv launch_env(const AgentDef& agent, const AgentLaunchConfig* entry, TerminalId terminal,
                     Platform platform = kBuildPlatform);
LaunchEnv launch_env(const AgentDef& agent, TerminalId terminal = std::nullopt,
                     Platform platform = kBuildPlatform);

// How to resume the session `session_id`, or none when the agent's entry has no "resume". Every
// "{session_id}" in the arguments becomes the session id; each argument stays one argument, so
// the id is never parsed by a shell unless a caller quotes it into a command line (see
// launch_shell.h).
std::optional<ResumePlan> resume_command(const AgentDef& agent, const AgentLaunchConfig* entry,
                                         std::string_view session_id, TerminalId terminal,
                                         Platform platform = kBuildPlatform);
std::optional<ResumePlan> resume_command(const AgentDef& agent, std::string_view session_id,
                                         TerminalId terminal = std::nullopt,
                                         Platform platform = kBuildPlatform);

// The app a PowerShell launch command "Start-Process <target>" opens: the command trimmed, the
// prefix (exactly "Start-Process ", letter case included) removed, the rest trimmed and its
// double quotes at both ends removed (which may leave ""). None for any other command or for a
// blank rest.
std::optional<std::string> start_process_target(std::string_view command);

// start_process_target of a direct-only desktop app's launch command. None for every other agent.
std::optional<std::string> desktop_start_process_target(const AgentDef& agent,
                                                        Platform platform = kBuildPlatform);

// A PowerShell script printing the Start-menu AppID of the Codex desktop app, or nothing.
std::string_view codex_app_id_script();

}  // namespace qb::resources
