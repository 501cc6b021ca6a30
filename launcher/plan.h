#pragma once

// The launch plan: the launch profile turned into everything a launch needs, checked before
// anything starts (so a dry run fails where a launch would), its printable view with the values
// of sensitive-looking variables hidden, and the text and JSON forms of the result.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/chain.h"
#include "core/terminal/terminal_prefs.h"
#include "launcher/launch_profile.h"

namespace qb::launcher {

struct LaunchPlan {
  std::string agent;
  // The program as shown: a resolved command text (its first word quoted when it needs it).
  std::string command;
  // The words of `command`: the program first, each word kept whole from here to the script.
  std::vector<std::string> program;
  std::vector<std::string> args;
  std::filesystem::path workspace;
  std::vector<std::string> cleanup_paths;
  std::string window_label;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> windows_executable_path;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
  std::map<std::string, std::string> env;
  terminal::TerminalKind terminal = terminal::TerminalKind::SystemTerminal;
};

// The printable copy of a plan: the terminal by name, sensitive values replaced.
struct LaunchPlanView {
  std::string agent;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::string terminal;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> windows_executable_path;
  std::filesystem::path workspace;
  std::map<std::string, std::string> env;
  std::vector<std::string> cleanup_paths;
  std::string window_label;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
};

enum class LaunchStatus { DryRun, Launched };

struct LaunchResult {
  LaunchStatus status = LaunchStatus::DryRun;
  LaunchPlanView plan;
  std::optional<std::filesystem::path> script_path;
};

namespace plan {

// Whether the value of the variable `name` is hidden in output: its ASCII upper-case form holds
// API_KEY, TOKEN, SECRET, PASSWORD, AUTH, CREDENTIAL or BEARER.
bool mask_env(std::string_view name);

// Whether `name` may be an environment variable name: [A-Za-z_][A-Za-z0-9_]*.
bool valid_env_name(std::string_view name);

// The working directory: the workspace (else the current directory) resolved through the file
// system. Errors: "resolve current directory", "workspace does not exist: <path>" (with their
// causes), "workspace is not a directory: <resolved>".
std::expected<std::filesystem::path, errors::ChainError> resolve_working_directory(
    const std::optional<std::string>& workspace);

// Builds the plan; the first failing step ends it.
std::expected<LaunchPlan, errors::ChainError> build_plan(LaunchProfile profile);

LaunchPlanView output_view(const LaunchPlan& plan);

// The text form: status, command, workspace, terminal and script lines.
std::string result_text(const LaunchResult& result);

// The JSON form, pretty, with a final line feed. Error: "path contains invalid UTF-8 characters".
std::expected<std::string, errors::ChainError> result_json(const LaunchResult& result);

}  // namespace plan

}  // namespace qb::launcher
