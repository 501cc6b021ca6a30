#pragma once
// The slash commands the input line offers while a command word is being typed.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qb::tui::view::command_menu {

struct MenuEntry {
  std::string_view name;
  std::string_view description;
  friend constexpr bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The commands offered, in the order shown.
std::span<const MenuEntry> entries();

// The entries whose name begins with the whole of `input`, in table order, when `input` is a
// non-empty text beginning with "/" without any white space; none otherwise or when none matches.
std::optional<std::vector<MenuEntry>> matches(std::string_view input);

}  // namespace qb::tui::view::command_menu
