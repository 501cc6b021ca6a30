/*
 * Decides which kind of terminal a launch opens. select_terminal tries the requested kind, then
 * the stored setting, then detection, and stops at the first that gives an answer, even if that
 * answer is an error. Only a detected kind leads to terminal_from_settings and so to a write. That
 * function looks at the stored value again inside the update, because the file may have changed
 * since the first read.
 */
#include "launcher/platform_terminal.h"

#include <fmt/format.h>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/terminal/system_terminal.h"
#include "core/terminal/terminal_choice.h"
#include "launcher/launch_profile.h"

namespace qb::launcher::platform {

using errors::ChainError;
using terminal::TerminalKind;

bool is_launchable(TerminalKind kind) {
  return terminal::is_launchable(kind);
}

std::string no_terminal_text() {
  return fmt::format("no terminal program found on PATH (tried {})",
                     fmt::join(terminal::kSystemTerminalPrograms, ", "));
}

// The checks run from type to name to platform support, and the first failure is returned.
std::expected<TerminalKind, ChainError> parse_terminal_setting(
    const json::Json& value, const std::filesystem::path& settings_path) {
  const std::string path = settings_path.string();
  if (!value.is_string()) {
    return std::unexpected(
        ChainError(fmt::format("settings config {} launcher.terminal must be a string", path)));
  }
  // get_ref throws on a value of another type, so the string check above must stay first.
  const auto& text = value.get_ref<const std::string&>();
  const auto kind = terminal_from_name(text);
  if (!kind) {
    return std::unexpected(ChainError(
        fmt::format("settings config {} has unknown launcher.terminal '{}'", path, text)));
  }
  // The unknown-name error quotes the stored text, but this one prints the canonical name: a
  // stored "pwsh" is reported as 'powershell-7'.
  if (!platform::is_launchable(*kind)) {
    return std::unexpected(
        ChainError(fmt::format("settings config {} terminal '{}' is not supported on this platform",
                               path, launch_terminal_name(*kind))));
  }
  return *kind;
}

std::optional<TerminalKind> detect_terminal() {
  if (terminal::find_system_terminal()) return TerminalKind::SystemTerminal;
  return std::nullopt;
}

namespace {

// The stored "launcher.terminal" of a settings root, when the root holds "launcher" as an object
// with that key (null included).
const json::Json* stored_terminal(const json::Json& root) {
  // The result points into `root` and is valid only while that value lives unchanged.
  const json::Json* launcher = json::find_member(root, "launcher");
  // A launcher that is no object counts as no choice, so detection follows. A null under
  // "terminal" is returned as a value and later refused as not a string.
  if (launcher == nullptr || !launcher->is_object()) return nullptr;
  return json::find_member(*launcher, "terminal");
}

}  // namespace

std::expected<TerminalKind, ChainError> terminal_from_settings(
    const std::filesystem::path& settings_path, TerminalKind detected) {
  auto stored = config::update_settings_json_at(
      settings_path, [&](json::Json& root) -> std::expected<TerminalKind, std::string> {
        if (const json::Json* value = stored_terminal(root)) {
          auto kind = parse_terminal_setting(*value, settings_path);
          // The callback's error type is a plain string, so only the message is passed on; it
          // becomes a ChainError again after the update.
          if (!kind) return std::unexpected(kind.error().message());
          return *kind;
        }
        if (auto set = terminal::set_terminal_pref(root, detected); !set) {
          return std::unexpected(set.error());
        }
        return detected;
      });
  if (!stored) return std::unexpected(ChainError(stored.error()));
  return *stored;
}

std::expected<TerminalKind, ChainError> select_terminal(std::optional<TerminalKind> requested) {
  // An explicit request is settled before settings are read, so a broken settings file cannot
  // affect it.
  if (requested) {
    if (platform::is_launchable(*requested)) return *requested;
    return std::unexpected(
        ChainError(fmt::format("launch profile terminal '{}' is not supported on this platform",
                               launch_terminal_name(*requested))));
  }
  const auto settings_path = config::settings_path();
  auto root = config::read_settings_value();
  if (!root) return std::unexpected(ChainError(root.error()));
  if (const json::Json* value = stored_terminal(*root)) {
    return parse_terminal_setting(*value, settings_path);
  }
  const auto detected = detect_terminal();
  // Returning before the update keeps the settings file untouched when no terminal is found.
  if (!detected) return std::unexpected(ChainError(no_terminal_text()));
  return terminal_from_settings(settings_path, *detected);
}

}  // namespace qb::launcher::platform
