/*
 * Reads, writes and resolves the launcher preferences: the stored terminal name and the
 * compatibility bridge mode. Reading goes from the settings document through
 * launcher_prefs_from_json to read_view_key, which handles one key at a time. Writing goes through
 * set_view_key, which changes one key and decides what happens to the other. Unreadable
 * preferences lead to defaults and a warning when read.
 */
#include "core/terminal/terminal_prefs.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/agents/preferences/launcher_block.h"
#include "core/config/settings.h"
#include "core/terminal/system_terminal.h"
#include "core/terminal/terminal_choice.h"

namespace qb::terminal {

using json::Json;

namespace {

constexpr std::string_view kLogTarget = "terminal";

// These names are what set_terminal_pref stores and terminal_kind_from_name accepts, matched
// exactly and with case. Changing one makes values stored earlier unknown.
constexpr std::array<std::pair<TerminalKind, std::string_view>, 14> kKinds = {{
    {TerminalKind::Terminal, "terminal"},
    {TerminalKind::Iterm2, "iterm2"},
    {TerminalKind::Powershell, "powershell"},
    {TerminalKind::Powershell7, "powershell-7"},
    {TerminalKind::WindowsTerminalPowershell, "windows-terminal-powershell"},
    {TerminalKind::WindowsTerminalPowershell7, "windows-terminal-powershell-7"},
    {TerminalKind::SystemTerminal, "system-terminal"},
    {TerminalKind::GnomeTerminal, "gnome-terminal"},
    {TerminalKind::Konsole, "konsole"},
    {TerminalKind::Xfce4Terminal, "xfce4-terminal"},
    {TerminalKind::Xterm, "xterm"},
    {TerminalKind::Kitty, "kitty"},
    {TerminalKind::Alacritty, "alacritty"},
    {TerminalKind::Wezterm, "wezterm"},
}};

constexpr std::array<std::pair<CompatibilityBridgeMode, std::string_view>, 3> kModes = {{
    {CompatibilityBridgeMode::Auto, "auto"},
    {CompatibilityBridgeMode::On, "on"},
    {CompatibilityBridgeMode::Off, "off"},
}};

// The positions carry meaning: read_view_key and set_view_key treat 0 as the terminal and 1 as the
// bridge, and the two setters pass these numbers. Reordering the names would mix up the keys.
constexpr std::array<std::string_view, 2> kViewKeys = {"terminal", "compatibility_bridge"};

using Error = std::unexpected<std::string>;

std::optional<CompatibilityBridgeMode> mode_from_name(std::string_view name) {
  for (const auto& [mode, n] : kModes) {
    if (n == name) return mode;
  }
  return std::nullopt;
}

// A mode is its name as a string, or an object with exactly one key naming it and a null value.
std::expected<CompatibilityBridgeMode, std::string> read_mode(const Json& v) {
  constexpr std::string_view kExpected = "expected one of \"auto\", \"on\", \"off\"";
  if (v.is_string()) {
    if (auto mode = mode_from_name(v.get_ref<const std::string&>())) return *mode;
    return Error(fmt::format("unknown variant, {}", kExpected));
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      return Error(fmt::format("expected an object with exactly one key, found {} keys", v.size()));
    }
    // begin() may be dereferenced because the size was checked to be 1. So {"on": null} reads as
    // On, while {"on": 1} passes the name test and fails on its value.
    auto mode = mode_from_name(v.begin().key());
    if (!mode) return Error(fmt::format("unknown variant, {}", kExpected));
    if (!v.begin().value().is_null()) {
      return Error(fmt::format("invalid type: {}, expected unit variant",
                               agents::preferences::json_type_name(v.begin().value())));
    }
    return *mode;
  }
  return Error(
      fmt::format("invalid type: {}, {}", agents::preferences::json_type_name(v), kExpected));
}

// Reads the value of the key at position index of kViewKeys into out. On failure out is left as it
// was, and the error starts with the key's name.
std::expected<void, std::string> read_view_key(std::size_t index, const Json& v,
                                               LauncherPrefsFile& out) {
  if (index == 0) {
    // The terminal is kept as plain text and not checked against the known kinds, so an unknown
    // name is no read error; it is dropped later, when a terminal is resolved.
    auto s = agents::preferences::read_optional_string(v);
    if (!s) return Error(fmt::format("terminal: {}", s.error()));
    out.terminal = std::move(*s);
    return {};
  }
  // Null counts as not set and is no error.
  if (v.is_null()) {
    out.compatibility_bridge.reset();
    return {};
  }
  auto mode = read_mode(v);
  if (!mode) return Error(fmt::format("compatibility_bridge: {}", mode.error()));
  out.compatibility_bridge = *mode;
  return {};
}

// Sets one key of the view; the other key is rewritten from what it reads as, or kept as stored
// when it cannot be read.
std::expected<void, std::string> set_view_key(Json& root, std::size_t changed, Json value) {
  using agents::preferences::ViewKeyWrite;
  using Action = ViewKeyWrite::Action;
  LauncherPrefsFile prefs;
  bool other_unreadable = false;
  // Flips 0 and 1, which works only while the view has exactly two keys.
  const std::size_t other = 1 - changed;
  const Json* launcher = agents::preferences::launcher_value(root);
  if (launcher != nullptr && launcher->is_object()) {
    if (const Json* v = json::find_member(*launcher, kViewKeys[other])) {
      // Only the other key is read here, so a broken old value under the key being changed cannot
      // block the write that replaces it.
      other_unreadable = !read_view_key(other, *v, prefs).has_value();
    }
  } else if (launcher != nullptr) {
    // The stored launcher value is not an object, so it is read as a whole record. If that fails,
    // prefs stays empty and the other key is marked for removal below.
    if (auto read = launcher_prefs_from_json(*launcher)) prefs = std::move(*read);
  }
  std::optional<Json> other_value;
  if (other == 0 && prefs.terminal) other_value = *prefs.terminal;
  if (other == 1 && prefs.compatibility_bridge) {
    // The bridge mode is written back in its plain form: changing the terminal while the bridge is
    // stored as {"on": null} rewrites it as "on".
    other_value = std::string(compatibility_bridge_name(*prefs.compatibility_bridge));
  }
  std::array<ViewKeyWrite, 2> writes;
  writes[changed] = {kViewKeys[changed], Action::Set, std::move(value)};
  // This must be tested first. A failed read leaves prefs empty, so without it an unreadable value
  // would look absent and be removed instead of kept.
  if (other_unreadable) {
    writes[other] = {kViewKeys[other], Action::Keep, {}};
  } else if (other_value) {
    writes[other] = {kViewKeys[other], Action::Set, std::move(*other_value)};
  } else {
    // Reached when the other key is missing or null.
    writes[other] = {kViewKeys[other], Action::Remove, {}};
  }
  return agents::preferences::write_view_keys(root, writes);
}

}  // namespace

std::string_view terminal_kind_name(TerminalKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  // Reached only for a kind that has no entry in kKinds.
  return "powershell";
}

std::optional<TerminalKind> terminal_kind_from_name(std::string_view name) {
  for (const auto& [kind, n] : kKinds) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::string_view compatibility_bridge_name(CompatibilityBridgeMode mode) {
  for (const auto& [m, name] : kModes) {
    if (m == mode) return name;
  }
  return "auto";
}

std::expected<LauncherPrefsFile, std::string> launcher_prefs_from_json(const Json& value) {
  LauncherPrefsFile out;
  static constexpr agents::preferences::RecordShape kShape{"LauncherPrefsFile", kViewKeys, false};
  // The callback fills out key by key. A failure on one of them makes the whole result an error,
  // so callers get no half-read preferences.
  auto r = agents::preferences::read_record(
      value, kShape, [&](std::size_t i, const Json& v) { return read_view_key(i, v, out); });
  if (!r) return Error(r.error());
  return out;
}

LauncherPrefsFile read_launcher_prefs(const Json& root) {
  const Json* launcher = agents::preferences::launcher_value(root);
  if (launcher == nullptr) return {};
  auto prefs = launcher_prefs_from_json(*launcher);
  // One bad key drops both preferences: an unknown bridge mode also loses a readable terminal
  // name. The caller sees defaults, and the warning is the only trace.
  if (!prefs) {
    agents::preferences::warn_launcher_unreadable(kLogTarget, prefs.error());
    return {};
  }
  return std::move(*prefs);
}

// Returns the bridge mode alone, not the whole preferences. Unreadable settings, an absent
// launcher value and an unset key all end as Auto.
CompatibilityBridgeMode load_launcher_prefs() {
  auto doc = config::read_settings_value();
  if (!doc) return CompatibilityBridgeMode::Auto;
  return read_launcher_prefs(*doc).compatibility_bridge.value_or(CompatibilityBridgeMode::Auto);
}

std::expected<void, std::string> set_terminal_pref(Json& root, TerminalKind kind) {
  // The 0 is the position of "terminal" in kViewKeys.
  return set_view_key(root, 0, std::string(terminal_kind_name(kind)));
}

std::expected<void, std::string> set_compatibility_bridge_pref(Json& root,
                                                               CompatibilityBridgeMode mode) {
  // The 1 is the position of "compatibility_bridge" in kViewKeys.
  return set_view_key(root, 1, std::string(compatibility_bridge_name(mode)));
}

bool executable_on_path(std::string_view name) {
  return find_on_path(name);
}

// Chooses among the Windows PowerShell kinds only. The stored choice wins when its programs are
// found; otherwise the order is powershell.exe, then pwsh.exe.
TerminalKind resolve_terminal(const LauncherPrefsFile& prefs,
                              const std::function<bool(std::string_view)>& on_path) {
  if (prefs.terminal) {
    if (auto kind = terminal_kind_from_name(*prefs.terminal)) {
      bool available = false;
      switch (*kind) {
        case TerminalKind::Powershell:
          available = on_path("powershell.exe");
          break;
        case TerminalKind::Powershell7:
          available = on_path("pwsh.exe");
          break;
        case TerminalKind::WindowsTerminalPowershell:
          // Windows Terminal only hosts the shell, so both programs must be found.
          available = on_path("wt.exe") && on_path("powershell.exe");
          break;
        case TerminalKind::WindowsTerminalPowershell7:
          available = on_path("wt.exe") && on_path("pwsh.exe");
          break;
        // Kinds without a case stay unavailable, so a stored "kitty" falls through to the
        // PowerShell defaults below.
        default:
          break;
      }
      if (available) return *kind;
    }
  }
  if (on_path("powershell.exe")) return TerminalKind::Powershell;
  if (on_path("pwsh.exe")) return TerminalKind::Powershell7;
  // The last resort when neither shell is found, so the result may name a program that is not on
  // PATH.
  return TerminalKind::Powershell;
}

// Goes through resolve_platform_terminal and not the overload above, so here the result follows
// the Linux kinds. Settings that cannot be read count as no stored choice.
TerminalKind resolve_terminal() {
  auto doc = config::read_settings_value();
  const LauncherPrefsFile prefs = doc ? read_launcher_prefs(*doc) : LauncherPrefsFile{};
  return resolve_platform_terminal(prefs, executable_on_path);
}

}  // namespace qb::terminal
