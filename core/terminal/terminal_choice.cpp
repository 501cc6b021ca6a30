/*
 * Answers which terminal kinds exist on this platform, which are installed and which one a launch
 * uses. Program lookups go through the on_path function, so callers can replace the real PATH
 * search. Detection filters kLinuxKinds by is_launchable and is_available, and resolution tries
 * the stored choice under the same two tests before it turns to the detected kinds.
 */
#include "core/terminal/terminal_choice.h"

#include <array>
#include <utility>

#include "core/terminal/system_terminal.h"

namespace qb::terminal {

namespace {

constexpr std::array<std::pair<TerminalKind, std::string_view>, 14> kLabels = {{
    {TerminalKind::Terminal, "Terminal.app"},
    {TerminalKind::Iterm2, "iTerm2"},
    {TerminalKind::Powershell, "PowerShell"},
    {TerminalKind::Powershell7, "PowerShell 7"},
    {TerminalKind::WindowsTerminalPowershell, "Windows Terminal / PowerShell"},
    {TerminalKind::WindowsTerminalPowershell7, "Windows Terminal / PowerShell 7"},
    {TerminalKind::SystemTerminal, "System terminal"},
    {TerminalKind::GnomeTerminal, "GNOME Terminal"},
    {TerminalKind::Konsole, "Konsole"},
    {TerminalKind::Xfce4Terminal, "XFCE Terminal"},
    {TerminalKind::Xterm, "xterm"},
    {TerminalKind::Kitty, "Kitty"},
    {TerminalKind::Alacritty, "Alacritty"},
    {TerminalKind::Wezterm, "WezTerm"},
}};

// The order here is the order of the lists returned by platform_terminal_kinds and
// detect_terminals.
constexpr std::array<TerminalKind, 8> kLinuxKinds = {
    TerminalKind::SystemTerminal, TerminalKind::GnomeTerminal, TerminalKind::Konsole,
    TerminalKind::Xfce4Terminal,  TerminalKind::Xterm,         TerminalKind::Kitty,
    TerminalKind::Alacritty,      TerminalKind::Wezterm,
};

}  // namespace

std::string_view terminal_kind_label(TerminalKind kind) {
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return "";
}

bool is_available(TerminalKind kind, const std::function<bool(std::string_view)>& on_path) {
  switch (kind) {
    case TerminalKind::SystemTerminal:
      for (std::string_view program : kSystemTerminalPrograms) {
        if (on_path(program)) return true;
      }
      return false;
    case TerminalKind::GnomeTerminal:
    case TerminalKind::Konsole:
    case TerminalKind::Xfce4Terminal:
    case TerminalKind::Xterm:
    case TerminalKind::Kitty:
    case TerminalKind::Alacritty:
    case TerminalKind::Wezterm:
      // The stored name of a named Linux kind doubles as its program name: GnomeTerminal is looked
      // up as "gnome-terminal". Changing such a name would change the program searched for.
      return on_path(terminal_kind_name(kind));
    default:
      return false;
  }
}

bool is_available(TerminalKind kind) {
  return is_available(kind, find_on_path);
}

bool is_launchable(TerminalKind kind) {
  return kind == TerminalKind::SystemTerminal;
}

std::vector<TerminalKind> platform_terminal_kinds() {
  return {kLinuxKinds.begin(), kLinuxKinds.end()};
}

std::vector<TerminalKind> detect_terminals(const std::function<bool(std::string_view)>& on_path) {
  std::vector<TerminalKind> out;
  for (TerminalKind kind : kLinuxKinds) {
    // Only SystemTerminal is launchable, so the result has at most one element, even with kitty
    // and xterm installed.
    if (is_launchable(kind) && is_available(kind, on_path)) out.push_back(kind);
  }
  return out;
}

TerminalKind resolve_platform_terminal(const LauncherPrefsFile& prefs,
                                       const std::function<bool(std::string_view)>& on_path) {
  if (prefs.terminal) {
    // The order of the tests matters: kind is dereferenced only once it is known to hold a value.
    // A stored "kitty" parses but is not launchable, so it falls through to detection even when
    // kitty is installed.
    if (auto kind = terminal_kind_from_name(*prefs.terminal);
        kind && is_launchable(*kind) && is_available(*kind, on_path)) {
      return *kind;
    }
  }
  const auto found = detect_terminals(on_path);
  // With nothing detected the caller still gets SystemTerminal, so the result does not prove that
  // a terminal program exists.
  return found.empty() ? TerminalKind::SystemTerminal : found.front();
}

}  // namespace qb::terminal
