/*
 * Holds the fixed table of slash commands and filters it by what has been typed. `matches` scans
 * the table on each call and keeps no state, so the caller holds the selected index.
 */
#include "tui/view/command_menu.h"

#include "core/text/unicode.h"

#include <array>

namespace qb::tui::view::command_menu {

namespace {

constexpr std::array<MenuEntry, 12> kMenu = {{
    {"/new", "start the next message in a new session"},
    {"/resume", "resume a session by id"},
    {"/status", "runtime status"},
    {"/settings", "agent context settings"},
    {"/agent", "choose agent"},
    {"/profile", "choose profile"},
    {"/workspaces", "choose workspace"},
    {"/sessions", "choose or resume session"},
    {"/mode", "list or set the permission mode"},
    {"/clear", "clear the conversation"},
    {"/cancel", "interrupt the current turn"},
    {"/help", "list all commands"},
}};

// Steps by whole characters, so white space outside ASCII, such as U+3000, is found too.
bool has_whitespace(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = text::scalar_at(s, pos);
    if (text::is_unicode_whitespace(c.value)) return true;
    pos += c.length;
  }
  return false;
}

}  // namespace

std::span<const MenuEntry> entries() {
  return kMenu;
}

// "/s" gives /status, /settings and /sessions, and "/" gives the whole table. "/new " gives none
// because of its space, so a completed command with a space after it closes the menu.
std::optional<std::vector<MenuEntry>> matches(std::string_view input) {
  if (input.empty() || input.front() != '/' || has_whitespace(input)) return std::nullopt;
  std::vector<MenuEntry> out;
  for (const auto& e : kMenu) {
    if (e.name.starts_with(input)) out.push_back(e);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qb::tui::view::command_menu
