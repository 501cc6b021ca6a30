#pragma once

// The terminal choices of this platform: each kind's label, whether its program is installed,
// which kinds this build can open, and the terminal a launch uses. On Linux the launcher opens
// "system-terminal" (the first terminal program on PATH); the named Linux programs are listed
// with their installed state. The Windows and macOS kinds are known by name only.

#include <functional>
#include <string_view>
#include <vector>

#include "core/terminal/terminal_prefs.h"

namespace qb::terminal {

// "System terminal", "GNOME Terminal", "PowerShell 7", ...
std::string_view terminal_kind_label(TerminalKind kind);

// The kind's test with the program lookup given: on Linux "system-terminal" is available when any
// system terminal program is found, each named Linux kind when its own program is found. The
// kinds of other platforms are never available here.
bool is_available(TerminalKind kind, const std::function<bool(std::string_view)>& on_path);
bool is_available(TerminalKind kind);

// Whether this build can open a terminal of `kind` (on Linux: "system-terminal" only).
bool is_launchable(TerminalKind kind);

// The kinds this platform lists, in the fixed kind order (on Linux: system-terminal, then the
// named Linux terminals).
std::vector<TerminalKind> platform_terminal_kinds();

// The launchable kinds that are available, in the fixed kind order.
std::vector<TerminalKind> detect_terminals(const std::function<bool(std::string_view)>& on_path);

// The terminal of a launch on this platform: the stored choice when it names a launchable,
// available kind, else the first detected kind, else "system-terminal".
TerminalKind resolve_platform_terminal(const LauncherPrefsFile& prefs,
                                       const std::function<bool(std::string_view)>& on_path);

}  // namespace qb::terminal
