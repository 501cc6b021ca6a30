#pragma once

// Launches of agents in a terminal window of their own, shared by the window's launch commands
// and the tray: choose and check what to launch, prepare it (`launch_direct`: program,
// arguments, environment, working directory and window title, with the profile's settings files
// written), write the launch profile file and run the launcher program with it
// (QUILLBAY_QB_LAUNCH_BIN, else qb_launch beside this program). Blocking: every procedure here
// runs on a blocking worker.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profiles/profile.h"
#include "core/terminal/terminal_launch.h"

namespace qb::desktop::profiles {

inline constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8";

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct DirectLaunchRequest {
  std::optional<std::string> launch_target;
  std::optional<::qb::profiles::ProfileDef> profile;
  std::string launch_id;
  std::optional<std::string> resume_session_id;
};

// Removes QUILLBAY_LAUNCH_ID, QUILLBAY_PROFILE_ID and QUILLBAY_LAUNCH_TARGET, then appends
// QUILLBAY_LAUNCH_ID, QUILLBAY_PROFILE_ID (with a profile only) and QUILLBAY_LAUNCH_TARGET.
void launch_env(EnvList& env, const std::optional<std::string>& profile_id,
                std::string_view launch_target, std::string_view launch_id);

// Appends the six proxy variables empty, then NO_PROXY and no_proxy with kNoProxyHosts.
void bridge_bypass_env(EnvList& env);

// Prepares one launch; starts nothing. Errors (outermost text): "launch target is required",
// "unsupported launch target: '<target>'", "agent '<id>' not found in the agent registry",
// "resume launch is not supported for agent '<id>'", "profile '<id>' cannot launch '<target>'",
// "<display name> is a desktop app, which this platform does not launch", and those of
// rendering, the settings files, the working directory and program resolution.
std::expected<terminal::TerminalLaunch, std::string> launch_direct(
    const DirectLaunchRequest& request);

// The launcher program: the file QUILLBAY_QB_LAUNCH_BIN names, else qb_launch beside this
// program (startup::resolve_companion_executable).
std::expected<std::filesystem::path, std::string> launcher_program();

// The log line of a launcher run: "[launcher] invoking qb-launch path=<program> profile=<file>
// agent=<agent> profile_id=<id or <direct>> launch_target=<target or <direct>> command=<command
// or <default>> args=[<each argument in double quotes, \ and " escaped>, ...] workspace=<folder
// or <default>>".
std::string launch_invocation_text(const std::filesystem::path& program,
                                   const std::filesystem::path& profile_file,
                                   const terminal::TerminalLaunch& launch,
                                   const terminal::LaunchIdentity& identity);

// Writes the launch profile file (private, in the data folder's "launch-profiles", removed by the
// launch) and runs `program` with "--profile-path <file>", bounded, logging the invocation and
// the started process id; the launcher's report is the error. Errors: "serialize qb-launch
// profile: path contains invalid UTF-8 characters", "create <folder>: <cause>", "write <file>:
// <cause>", "invoke qb-launch at <program>: <cause>", the launcher's report, "the launcher did
// not finish in time"; the file is gone after every failure.
std::expected<void, std::string> launch_in_terminal(const std::filesystem::path& program,
                                                    const terminal::TerminalLaunch& launch,
                                                    const terminal::LaunchIdentity& identity,
                                                    std::string_view launch_id);

// The error of a failed launcher run: its report's first line without the "qb-launch: " prefix,
// else the exit status.
std::string launcher_error(std::string_view stderr_text, int exit_code);

// The launch procedures. "profile '<id>' not found", "profile '<id>' cannot launch '<target>'",
// then the errors of launch_direct, launcher_program and launch_in_terminal.
std::expected<void, std::string> launch_profile(const std::string& profile_id,
                                                const std::string& launch_target,
                                                std::optional<std::string> session_id);
std::expected<void, std::string> launch_agent(const std::string& agent_id,
                                              std::optional<std::string> session_id);
// The resume of an agent without a profile: an alias is resolved first.
std::expected<void, std::string> launch_agent_resume(const std::string& agent_id,
                                                     const std::string& session_id);
// The default agent with its profile when that loads and the agent can use it, otherwise the
// default agent alone.
std::expected<void, std::string> launch_default();

}  // namespace qb::desktop::profiles
