#pragma once

// The bodies of the desktop window's commands about launch entries: the desktop app detection
// (stored and rescanned), the Start apps a desktop agent can open, the rescan of the agent CLIs
// and whether the selected agent can be started. Each takes the command's JSON arguments and
// answers a JSON value, or the failure's outermost message.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/process/env/child_run.h"
#include "desktop/apps/detection_file.h"
#include "desktop/commands/command.h"

namespace qb::desktop::apps {

using CommandResult = std::expected<json::Json, std::string>;

// The window's commands of this area: the ones below, for this build's platform.
std::vector<commands::Command> window_commands();

// The longest the Start app listing may run.
inline constexpr std::chrono::milliseconds kStartAppsTimeout{8000};

// The PowerShell script that prints every Start app as one compact JSON array of {Name, AppID}.
inline constexpr std::string_view kStartAppsListScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $apps = @(Get-StartApps | "
    "Select-Object Name, AppID); ConvertTo-Json -InputObject $apps -Compress";

// get_desktop_app_entries: the stored detection file, or null. Never scans or writes.
CommandResult get_desktop_app_entries(const json::Json& args, Platform platform = kBuildPlatform);

// rescan_desktop_app_entries: a full scan, written and answered.
boost::asio::awaitable<CommandResult> rescan_desktop_app_entries(
    const json::Json& args, Platform platform = kBuildPlatform);

// list_windows_start_apps {agentId}: the Start app options for a desktop agent (id or alias).
// Fails with "unknown agent: '<agentId>'" or "agent '<id>' is not a desktop app"; answers [] where
// there are no Start apps (Linux); on Windows runs the listing (bounded, see start_apps_answer).
boost::asio::awaitable<CommandResult> list_windows_start_apps(const json::Json& args,
                                                              Platform platform = kBuildPlatform);

// The options from one run of the listing for the agent: "list Windows Start apps" when it could
// not run, "list Windows Start apps timed out", "Get-StartApps failed with status exit code: <n>"
// (or "... status terminated by a signal"), "parse Windows Start apps".
CommandResult start_apps_answer(
    const std::expected<process::env::ChildOutput, std::error_code>& run,
    std::string_view agent_id);

// rescan_agent_entries: scans the agent CLIs, writes agents.detected.json and answers the file.
boost::asio::awaitable<CommandResult> rescan_agent_entries(const json::Json& args);

// check_selected_launch_entry: whether the selected agent has a usable launch entry (true or
// false). Fails with "unknown agent: '<id>'" or the detection file's write error. Blocks on the
// file system.
CommandResult check_selected_launch_entry(const json::Json& args,
                                          Platform platform = kBuildPlatform);

}  // namespace qb::desktop::apps
