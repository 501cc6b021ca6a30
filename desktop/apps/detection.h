#pragma once

// Detection of the desktop agent apps (the direct-only agents of the catalog, opened with
// "Start-Process <app>" on Windows): their known install places, the Start app query, the macOS
// bundle places and Spotlight query (kept as tested text), the full scan written to
// desktop-apps.detected.json, the quick check of one agent's known places, and the Start app
// listing turned into the options offered for one agent.
//
// Desktop agent apps exist on Windows and macOS only: on Linux no agent is scanned and
// detect_app finds nothing. The functions take the platform whose rules they apply (the
// build's by default), so the Windows rules are exercised on every build.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/chain.h"
#include "desktop/apps/detection_file.h"

namespace qb::desktop::apps {

// The longest an outside program of the detection (PowerShell, mdfind) may run; it is killed
// with its process group after that and counts as having found nothing.
inline constexpr std::chrono::milliseconds kHelperTimeout{8000};

// The app a launch command opens ("Start-Process Claude" gives "Claude"); none for any other
// command.
std::optional<std::string> start_process_target(std::string_view command);

// The known install places of the app below the local application data folder, in the order
// they are tried; empty when the folder is unknown. For "claude" (any ASCII case) also
// AnthropicClaude/<dir>/Claude.exe for every readable subdirectory, in descending byte order of
// the directory names. Existence is not tested (the subdirectories are listed).
std::vector<std::filesystem::path> windows_candidates(
    std::string_view app_name, const std::optional<std::filesystem::path>& local_app_data);
// The same below the folder named by LOCALAPPDATA.
std::vector<std::filesystem::path> windows_candidates(std::string_view app_name);

// The PowerShell script that prints the Start app id of the app, or nothing. The app name is a
// single-quoted PowerShell literal (each ' doubled).
std::string start_apps_script(std::string_view app_name);

// The bundle file name: trimmed, double quotes and trailing "/" removed, ".app" added unless it
// already ends so.
std::string macos_bundle_name(std::string_view name);

// The application bundles to look for: each bundle name (ChatGPT.app and Codex.app for
// "chatgpt") in /Applications, ~/Applications (with a home folder), /Applications/Utilities,
// /System/Applications and /System/Applications/Utilities.
std::vector<std::string> macos_candidates(std::string_view app_name,
                                          const std::optional<std::string>& home);

// The Spotlight query for the app's bundle.
std::string spotlight_query(std::string_view app_name);

// The first line of `output` that is not blank, trimmed (lines end at "\n", a "\r" before it is
// dropped; ill-formed UTF-8 replaced by U+FFFD); none when there is none.
std::optional<std::string> first_nonblank_line(std::string_view output);

// Runs the program with the child-process environment and empty standard input, bounded by
// `timeout`, and gives first_nonblank_line of its standard output; none when it cannot start,
// times out or exits with a code other than 0.
boost::asio::awaitable<std::optional<std::string>> first_output_line(
    std::string program, std::vector<std::string> args,
    std::chrono::milliseconds timeout = kHelperTimeout);

// Where the app is on this machine: on Windows the first known install place that is a file,
// else the Start app id PowerShell prints. None on Linux.
boost::asio::awaitable<std::optional<DesktopAppEntry>> detect_app(
    std::string app_name, Platform platform = kBuildPlatform);

// Scans every direct-only agent of the platform, one after the other, and writes a new
// detection file holding exactly their results. The error is the write's.
boost::asio::awaitable<std::expected<DesktopAppDetectionFile, errors::ChainError>>
detect_desktop_apps(Platform platform = kBuildPlatform);

// The quick check of one agent (exact catalog id): when it is a direct-only agent of the platform
// and its app is at a known install place, records it in the detection file (keeping the other
// agents' results) and gives it. None otherwise, the file left alone. Runs no outside program;
// blocks on the file system.
std::expected<std::optional<DesktopAppDetection>, errors::ChainError> detect_known_location(
    std::string_view agent_id, Platform platform = kBuildPlatform);

// Whether the text (trimmed) is a Start app id rather than a path: it holds "!" and neither "/"
// nor "\".
bool is_start_app_id(std::string_view text);

// One listed Start app as an option for the agent, or none when its name or id is blank or the
// id was taken by an earlier entry (the id is added to `taken`).
std::optional<WindowsStartApp> to_start_app(const PowerShellStartAppEntry& entry,
                                            std::set<std::string>& taken,
                                            std::string_view agent_id);

// The Start app listing (Get-StartApps as a JSON array) as the options for the agent: empty
// output (or byte-order marks only) gives none; recommended options first, each group by
// lower-cased name, stable. Fails with "parse Windows Start apps" and the JSON error.
std::expected<std::vector<WindowsStartApp>, errors::ChainError> parse_start_apps(
    std::string_view output, std::string_view agent_id);

}  // namespace qb::desktop::apps
