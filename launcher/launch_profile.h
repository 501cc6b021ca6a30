#pragma once

// The launch profile: one launch as the launcher reads it, from a JSON file the desktop program
// writes ("--profile-path") or built from a stored model profile ("--profile").

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/chain.h"
#include "core/json/record.h"
#include "core/terminal/terminal_prefs.h"

namespace qb::launcher {

// Extra command-line arguments of the agent.
struct NativeLaunchArgs {
  std::vector<std::string> native;
  bool operator==(const NativeLaunchArgs&) const = default;
};

struct LaunchProfile {
  std::optional<std::uint32_t> schema_version;  // 1 once checked
  std::optional<std::string> id;                // the file's own id; not used after the check
  std::string agent;
  std::optional<std::string> profile_id;  // once checked: profileId, else id, else the file stem
  std::optional<std::string> launch_target;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  std::optional<terminal::TerminalKind> terminal;
  std::optional<std::string> command;
  std::optional<std::string> executable_path;
  std::optional<std::string> windows_executable_path;
  std::optional<std::string> window_label;
  std::map<std::string, std::string> env;  // by name, byte order
  NativeLaunchArgs args;
  std::vector<std::string> cleanup_paths;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
  bool operator==(const LaunchProfile&) const = default;
};

}  // namespace qb::launcher

// The launch-profile names of the terminal kinds: the canonical names and their aliases, in the
// order the reader lists them when a name is unknown. A kind is written by its canonical name
// (launch_terminal_name), never through this table.
template <>
struct qb::json::Describe<qb::terminal::TerminalKind> {
  using K = qb::terminal::TerminalKind;
  static constexpr std::string_view name = "TerminalKind";
  static constexpr auto values = std::array{
      enum_value("system-terminal", K::SystemTerminal),
      enum_value("terminal", K::Terminal),
      enum_value("iterm2", K::Iterm2),
      enum_value("power-shell", K::Powershell),
      enum_value("powershell", K::Powershell),
      enum_value("powershell-7", K::Powershell7),
      enum_value("powershell7", K::Powershell7),
      enum_value("pwsh", K::Powershell7),
      enum_value("windows-terminal-power-shell", K::WindowsTerminalPowershell),
      enum_value("windows-terminal-powershell", K::WindowsTerminalPowershell),
      enum_value("windows-terminal-power-shell-7", K::WindowsTerminalPowershell7),
      enum_value("windows-terminal-powershell-7", K::WindowsTerminalPowershell7),
      enum_value("windows-terminal-powershell7", K::WindowsTerminalPowershell7),
      enum_value("gnome-terminal", K::GnomeTerminal),
      enum_value("konsole", K::Konsole),
      enum_value("xfce-terminal", K::Xfce4Terminal),
      enum_value("xfce4-terminal", K::Xfce4Terminal),
      enum_value("xterm", K::Xterm),
      enum_value("kitty", K::Kitty),
      enum_value("alacritty", K::Alacritty),
      enum_value("wez-term", K::Wezterm),
      enum_value("wezterm", K::Wezterm),
  };
};

template <>
struct qb::json::Describe<qb::launcher::NativeLaunchArgs> {
  using T = qb::launcher::NativeLaunchArgs;
  static constexpr std::string_view name = "NativeLaunchArgs";
  static constexpr auto fields = std::tuple{default_field("native", &T::native)};
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct qb::json::Describe<qb::launcher::LaunchProfile> {
  using T = qb::launcher::LaunchProfile;
  static constexpr std::string_view name = "LaunchProfile";
  static constexpr auto fields = std::tuple{
      optional_field("schemaVersion", &T::schema_version),
      optional_field("id", &T::id),
      field("agent", &T::agent),
      optional_field("profileId", &T::profile_id),
      optional_field("launchTarget", &T::launch_target),
      optional_field("workspace", &T::workspace),
      optional_field("sessionId", &T::session_id),
      optional_field("terminal", &T::terminal),
      optional_field("command", &T::command),
      optional_field("executablePath", &T::executable_path),
      optional_field("windowsExecutablePath", &T::windows_executable_path),
      optional_field("windowLabel", &T::window_label),
      default_field("env", &T::env),
      default_field("args", &T::args),
      default_field("cleanupPaths", &T::cleanup_paths),
      optional_field("macosAppProbe", &T::macos_app_probe),
      optional_field("windowsProcessProbe", &T::windows_process_probe),
  };
  static constexpr bool deny_unknown_fields = true;
};

namespace qb::launcher {

// The name a kind is shown and stored under: "system-terminal", "powershell-7", ...
std::string_view launch_terminal_name(terminal::TerminalKind kind);

// The kind an accepted name (canonical or alias; exact, case-sensitive) stands for.
std::optional<terminal::TerminalKind> terminal_from_name(std::string_view name);

namespace launch_profile {

// Checks the format version ("unsupported launch profile schemaVersion <n>") and settles the
// profile id: profileId, else id, else `fallback_id`.
std::expected<LaunchProfile, errors::ChainError> check_schema_version(
    LaunchProfile profile, std::optional<std::string> fallback_id);

// The file stem of the last component of `path` when it holds a character that is not white
// space; a component whose only dot is its first character is its own stem.
std::optional<std::string> fallback_id(std::string_view path);

// The launch profile file's content `bytes` read, checked and returned; `path` names the file in
// the errors and gives the fallback id.
std::expected<LaunchProfile, errors::ChainError> parse_text(std::string_view bytes,
                                                            std::string_view path);

// Reads, checks and returns the launch profile file at `path`. Errors: "read launch profile
// <path>" and "parse launch profile <path>" with their causes, and the version error.
std::expected<LaunchProfile, errors::ChainError> load_path(std::string_view path);

// "invalid profile name '<name>'" for a blank name, one holding "/", "\" or "..", or ".".
std::expected<void, errors::ChainError> validate_name(std::string_view name, std::string_view kind);

// The launch profile of a stored model profile: the agent that can use it (the default agent,
// else the first enabled one that can), its rendered environment and arguments, its label and
// the agent's workspace. With `agent` that agent is used: "profile '<id>' cannot launch
// '<agent>'" when it cannot use the profile.
std::expected<LaunchProfile, errors::ChainError> load_named(
    std::string_view name, std::optional<std::string> agent = std::nullopt);

}  // namespace launch_profile

}  // namespace qb::launcher
