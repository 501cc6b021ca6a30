#pragma once

// A tray menu as a value: entries with ids, labels, enabled flags, submenus and separators. The
// shell turns it into its own menu; tests compare it whole.

#include <string>
#include <vector>

namespace qb::desktop::shell {

struct MenuEntry {
  enum class Kind { Item, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> children;  // the entries of a submenu

  static MenuEntry item(std::string id, std::string label, bool enabled) {
    return {Kind::Item, std::move(id), std::move(label), enabled, {}};
  }
  static MenuEntry submenu(std::string id, std::string label, bool enabled,
                           std::vector<MenuEntry> children) {
    return {Kind::Submenu, std::move(id), std::move(label), enabled, std::move(children)};
  }
  static MenuEntry separator() { return {Kind::Separator, {}, {}, true, {}}; }

  bool operator==(const MenuEntry&) const = default;
};

using Menu = std::vector<MenuEntry>;

}  // namespace qb::desktop::shell
