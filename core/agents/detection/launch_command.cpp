/*
 * Builds the command line a terminal runs for an agent by putting the selected executable's path
 * where the command's first word was. The selection comes from the agent id and the runtime mode;
 * the command text only supplies the arguments, which are passed on as written. Splitting works on
 * Unicode white space, hence the small UTF-8 decoder, and the path goes through shell quoting. The
 * shorter entry points fill in the mode from the settings.
 */
#include "core/agents/detection/launch_command.h"

#include <utility>

#include <fmt/format.h>

#include "core/agents/detection/selection.h"
#include "core/config/settings.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

namespace {

bool plain_shell_word(std::string_view text) {
  // An empty word left unquoted would vanish from the command line, so it has to take the quoted
  // form ''.
  if (text.empty()) return false;
  // Bytes of non-ASCII characters fall in none of the ranges, so such text gets quoted.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("+,-./=_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The code point at the start of `text` and its length in bytes (U+FFFD and 1 for a byte that
// does not start a well-formed sequence; only white space matters to the callers).
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  // Needs a non-empty `text`; the loop in find_space guarantees that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length, and the mask below keeps its payload bits. For E2 80 83 the
  // length is 3 and the mask 0x0F, so the value goes 0x2, 0x80, 0x2003, an em space.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || len > text.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The offset of the first code point of `text` that is (or, with `space` false, is not) Unicode
// white space; the size of `text` when there is none.
std::size_t find_space(std::string_view text, bool space) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = next_code_point(text.substr(i));
    if (text::is_unicode_whitespace(cp) == space) return i;
    // The length is at least 1 even for a malformed byte, so the scan always moves on and ends.
    i += len;
  }
  return i;
}

std::string_view trim_start(std::string_view text) {
  return text.substr(find_space(text, false));
}

}  // namespace

std::string settings_runtime_mode() {
  return config::load_settings()->toolchain_mode ? "managed" : "system";
}

std::string not_installed_error(std::string_view agent_id) {
  const auto* def = resources::agent_def(agent_id);
  return fmt::format(
      "{} is not installed in the Quillbay managed toolchain. Install it with Startkit, or switch "
      "Settings > General > Agent Toolchain to System to use a local installation.",
      def ? std::string_view(def->display_name) : agent_id);
}

std::string shell_quote(std::string_view text) {
  if (plain_shell_word(text)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, the character written
      // with a backslash, and the quote reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else if (c == '!') {
      out += "'\\!'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::expected<std::string, std::string> resolve_launch_program(std::string_view agent_id,
                                                               std::string_view launch_command,
                                                               std::string_view mode) {
  const auto* def = resources::agent_def(agent_id);
  // Decided before any selection is looked up, so a cached candidate cannot change such a command.
  if (def != nullptr && def->direct_only) return std::string(launch_command);
  auto selected = executable_resolution(agent_id, mode, /*force_system=*/false).selected;
  if (!selected) {
    // Managed mode must not fall back to the command, which could start a local installation
    // through PATH.
    if (is_managed_mode(mode)) return std::unexpected(not_installed_error(agent_id));
    return std::string(launch_command);
  }
  std::string quoted = shell_quote(selected->path);
  const std::string_view command = trim_start(launch_command);
  if (command.empty()) return quoted;
  // For "  gemini   --yolo  -m x  " the first word ends at offset 6 of the trimmed text and the
  // rest is "--yolo  -m x  ". Only the gap after the first word shrinks to one space; later
  // spacing may belong to quoted arguments and stays.
  const std::string_view rest = trim_start(command.substr(find_space(command, true)));
  if (rest.empty()) return quoted;
  return fmt::format("{} {}", quoted, rest);
}

std::expected<std::string, std::string> resolve_with_runtime_mode(std::string_view agent_id,
                                                                  std::string_view launch_command) {
  return resolve_launch_program(agent_id, launch_command, settings_runtime_mode());
}

std::optional<AgentCandidate> selected_executable(std::string_view agent_id) {
  return executable_resolution(agent_id, settings_runtime_mode(), /*force_system=*/false).selected;
}

}  // namespace qb::agents::detection
