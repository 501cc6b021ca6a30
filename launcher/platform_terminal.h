#pragma once

// The terminal of a launch: the launch profile's choice, else the stored choice
// "launcher.terminal" of settings.json, else a detected terminal, which is then stored. On Linux
// the one kind the launcher opens is "system-terminal" (the first terminal program on PATH);
// every other kind is refused with its "not supported" text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/chain.h"
#include "core/json/json.h"
#include "core/terminal/terminal_prefs.h"

namespace qb::launcher::platform {

// Whether this build can open a terminal of `kind`.
bool is_launchable(terminal::TerminalKind kind);

// "no terminal program found on PATH (tried xdg-terminal-exec, ..., xterm)".
std::string no_terminal_text();

// A stored "launcher.terminal" value checked: "settings config <path> launcher.terminal must be a
// string", "settings config <path> has unknown launcher.terminal '<value>'", "settings config
// <path> terminal '<name>' is not supported on this platform".
std::expected<terminal::TerminalKind, errors::ChainError> parse_terminal_setting(
    const json::Json& value, const std::filesystem::path& settings_path);

// The launchable kind found on this machine, or none: system-terminal when a terminal program is
// on PATH.
std::optional<terminal::TerminalKind> detect_terminal();

// Under the settings lock: a "launcher.terminal" written meanwhile is checked and used; otherwise
// `detected` is stored under its canonical name and used.
std::expected<terminal::TerminalKind, errors::ChainError> terminal_from_settings(
    const std::filesystem::path& settings_path, terminal::TerminalKind detected);

// The terminal of one launch. Errors: "launch profile terminal '<name>' is not supported on this
// platform", those of parse_terminal_setting, of reading or updating settings.json, and
// no_terminal_text() when nothing is stored and nothing is found (nothing is stored then).
std::expected<terminal::TerminalKind, errors::ChainError> select_terminal(
    std::optional<terminal::TerminalKind> requested);

}  // namespace qb::launcher::platform
