#pragma once

// The tray icon spoken over D-Bus without GTK: a StatusNotifierItem with its menu exported as
// com.canonical.dbusmenu on the session bus, served by GIO on a GLib main context of its own
// thread. Keeps the program free of GTK while its window is closed.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/menu.h"

namespace qb::desktop::shell {

struct TrayOptions {
  std::string id;         // the item's Id, e.g. "quillbay"
  std::string tooltip;    // its Title and tool tip
  std::string icon_name;  // a themed icon name or an absolute icon file path
};

class StatusNotifierTray {
 public:
  // Connects to the session bus, exports the item and its menu and registers with the
  // StatusNotifierWatcher (again whenever a watcher appears later). Fails, saying why, when there
  // is no session bus. `clicked` gets the id of a clicked menu entry on the tray's own thread and
  // must not block it.
  static std::expected<std::unique_ptr<StatusNotifierTray>, std::string> open(
      TrayOptions options, Menu menu, std::function<void(std::string id)> clicked);

  virtual ~StatusNotifierTray() = default;

  // Replaces the menu whole (any thread); hosts are told through LayoutUpdated.
  virtual void set_menu(Menu menu) = 0;
};

}  // namespace qb::desktop::shell
