#pragma once

// The terminal view of the "launcher" block of settings.json ("terminal" and
// "compatibility_bridge"), its two setters and the choice of the terminal to launch agents in.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::terminal {

enum class TerminalKind {
  Terminal,
  Iterm2,
  Powershell,
  Powershell7,
  WindowsTerminalPowershell,
  WindowsTerminalPowershell7,
  SystemTerminal,
  GnomeTerminal,
  Konsole,
  Xfce4Terminal,
  Xterm,
  Kitty,
  Alacritty,
  Wezterm,
};

// "terminal", "iterm2", "powershell", "powershell-7", ...
std::string_view terminal_kind_name(TerminalKind kind);
// The kind whose name is exactly `name` (case-sensitive).
std::optional<TerminalKind> terminal_kind_from_name(std::string_view name);

enum class CompatibilityBridgeMode { Auto, On, Off };

// "auto", "on" or "off".
std::string_view compatibility_bridge_name(CompatibilityBridgeMode mode);

struct LauncherPrefsFile {
  std::optional<std::string> terminal;  // a stored name; not necessarily a known kind
  std::optional<CompatibilityBridgeMode> compatibility_bridge;
  bool operator==(const LauncherPrefsFile&) const = default;
};

// Reads the record from an object or a positional array; the error describes the first problem.
std::expected<LauncherPrefsFile, std::string> launcher_prefs_from_json(const json::Json& value);

// The terminal view of the root. Defaults, silently, when the root is no object or has no
// "launcher"; defaults and a warning when the view cannot be read.
LauncherPrefsFile read_launcher_prefs(const json::Json& root);

// The stored compatibility bridge mode; "auto" when absent or when settings.json cannot be read.
CompatibilityBridgeMode load_launcher_prefs();

// Edit steps for config::update_settings_json. They rewrite only the view's keys; a view key that
// cannot be read and is not the one being set stays as stored. Error: "settings.json root must be
// a JSON object".
std::expected<void, std::string> set_terminal_pref(json::Json& root, TerminalKind kind);
std::expected<void, std::string> set_compatibility_bridge_pref(json::Json& root,
                                                               CompatibilityBridgeMode mode);

// Whether an executable of this name is found in a folder of PATH.
bool executable_on_path(std::string_view name);

// The terminal to launch agents in on this platform: resolve_platform_terminal (terminal_choice.h)
// with the stored view read from settings.json afresh and the programs on PATH.
TerminalKind resolve_terminal();

// The Windows choice with the stored view and the executable lookup given: the stored choice when
// it is one of the PowerShell kinds and available, else "powershell" when powershell.exe is found,
// else "powershell-7" when pwsh.exe is found, else "powershell".
TerminalKind resolve_terminal(const LauncherPrefsFile& prefs,
                              const std::function<bool(std::string_view)>& on_path);

}  // namespace qb::terminal
