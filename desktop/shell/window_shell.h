#pragma once

// The windowed shell: the GTK main loop on the main thread, the window "main" showing the
// program's page, and the tray icon with its menu. Calls from other threads reach GTK through
// its main loop. Opening fails without a display; the program then runs headless.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/shell.h"

namespace qb::desktop::shell {

// What the window and the tray hand back to the program; each runs on the GTK thread and must
// not block it.
struct WindowHooks {
  std::function<void()> close_requested;                 // the window's close button
  std::function<void(std::string url)> open_externally;  // a link off the page's origin
  std::function<void(std::string id)> menu_clicked;      // a tray menu entry
};

struct WindowOptions {
  // The page the window loads: the listener's address with "#token=".
  std::string page_url;
  // Test mode: the window's events ("page loaded", "window shown", ...) go to standard output.
  bool trace = false;
};

class WindowShell : public Shell {
 public:
  // Installs the hooks; call before run_loop.
  virtual void set_hooks(WindowHooks hooks) = 0;
};

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_named();

// Opens GTK and creates the (hidden) window loading `options.page_url`; on the main thread,
// once. Fails when no display names itself or GTK cannot open it.
std::expected<std::unique_ptr<WindowShell>, std::string> open_window_shell(WindowOptions options);

}  // namespace qb::desktop::shell
