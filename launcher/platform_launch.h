#pragma once

// The launch itself. On Linux: the launch script written into a private scripts folder and a
// detached terminal window opened to run it, never waited for. The Windows launcher's command
// texts (PowerShell and Windows Terminal parameters, argument quoting, the Start-menu queries,
// AppIDs and npm shims) are kept here as pure text; this build makes no Windows call.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/chain.h"
#include "launcher/plan.h"

namespace qb::launcher::platform {

// The launch-scripts folder: $XDG_RUNTIME_DIR/quillbay/launch/scripts when XDG_RUNTIME_DIR names
// an existing absolute folder, else <data folder>/launch/scripts. Each of the three folders is
// made 0700 when missing and must be a real folder (no symbolic link is followed), owned by this
// user and closed to group and others. Errors: "create <folder>: <error>" and "unsafe launch
// scripts folder <folder>: <reason>".
std::expected<std::filesystem::path, errors::ChainError> launch_scripts_dir();

// Opens the plan in a terminal: writes "script-<uuid>.sh" (created new, 0600, never through a
// link) and starts the system terminal program on it, detached. Returns the script path. Errors:
// "terminal '<name>' is not supported on this platform", "desktop app '<name>' was not found",
// those of launch_scripts_dir, "write launch script <path>" and "open <program>" with their
// causes. Nothing is left behind when it fails.
std::expected<std::filesystem::path, errors::ChainError> launch(const LaunchPlan& plan);

// Whether the command words start a desktop app ("Start-Process" and a word naming claude or
// codex); the app's display name ("Claude" or "Codex") when they do.
std::optional<std::string> desktop_app(const std::vector<std::string>& words);

// --- The Windows launcher's texts ---

// One argument quoted for a Windows command line.
std::string quote_windows_arg(std::string_view text);

// The PowerShell parameters that run `script`: "-ExecutionPolicy Bypass [-NoExit ]-File <path>".
std::string powershell_parameters(std::string_view script, bool no_exit);

// The Windows Terminal parameters: a new tab titled "Quillbay - <label>" running `shell` with
// the PowerShell parameters.
std::string windows_terminal_parameters(std::string_view label, std::string_view shell,
                                        std::string_view powershell_parameters);

// The Start-menu queries printing the AppID of the Claude and of the Codex desktop app.
std::string claude_start_apps_query();
std::string codex_start_apps_query();

// The AppID a Start-menu query printed: its first line (line feeds, a trailing carriage return
// dropped) that is not blank, trimmed; invalid UTF-8 is replaced first.
std::optional<std::string> start_apps_output_id(std::string_view output);

// The trimmed text when it holds "!" and no slash or backslash.
std::optional<std::string> app_user_model_id(std::string_view text);

// An existing file for `path`: itself when it has an extension, else the first of .ps1, .cmd,
// .exe, .com, .bat that exists.
std::optional<std::filesystem::path> resolve_with_extensions(const std::filesystem::path& path);

// The JavaScript entry named by an npm command shim, when it exists.
std::optional<std::filesystem::path> npm_shim_script(const std::filesystem::path& shim);

}  // namespace qb::launcher::platform
