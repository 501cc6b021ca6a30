#pragma once

// One prepared terminal launch and who it is for, as the desktop program hands them to the
// launcher program: the launch profile file qb_launch reads ("--profile-path"), and the check of
// a launch's working directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/terminal/terminal_prefs.h"

namespace qb::terminal {

// A prepared launch: the program, its arguments and environment, where and under which title.
struct TerminalLaunch {
  std::vector<std::pair<std::string, std::string>> env;  // in order; a later name wins
  std::string command;
  std::vector<std::string> args;
  std::vector<std::filesystem::path> cleanup_paths;
  std::string window_label;
  std::filesystem::path workspace;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
  std::optional<std::filesystem::path> windows_executable_path;
  bool operator==(const TerminalLaunch&) const = default;
};

// Who a launch is for.
struct LaunchIdentity {
  std::string agent;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> session_id;
  bool operator==(const LaunchIdentity&) const = default;

  // {agent: the target, profile_id, launch_target: the target, session_id}.
  static LaunchIdentity for_profile(std::string launch_target, std::string profile_id,
                                    std::optional<std::string> session_id);
  // {agent, no profile, no launch target, session_id}.
  static LaunchIdentity for_agent(std::string agent_id, std::optional<std::string> session_id);
};

// The launch profile text (pretty JSON) for the launch `launch_id`: schemaVersion 1, id, agent,
// profileId, launchTarget, sessionId, terminal, command, windowsExecutablePath, windowLabel,
// workspace, env (by name), args ({"native": [...]}), cleanupPaths (the launch's own, then
// `own_path`, the file itself), macosAppProbe, windowsProcessProbe; absent values left out.
std::string launch_profile_text(const TerminalLaunch& launch, const LaunchIdentity& identity,
                                std::string_view launch_id, TerminalKind terminal,
                                const std::filesystem::path& own_path);

// The canonical form of an existing directory, else "workspace is not a directory: <path>".
std::expected<std::filesystem::path, std::string> check_workspace_dir(
    const std::filesystem::path& path);

}  // namespace qb::terminal
