#pragma once

// What the program needs of its desktop shell: the main window, the tray icon with its menu and
// the event loop. The headless shell (no window, no tray) serves `--headless` runs and machines
// without a display; a windowed shell implements the same interface.

#include <expected>
#include <string>
#include <string_view>

#include "desktop/shell/menu.h"

namespace qb::desktop::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // The window labelled "main"; the calls below do nothing when there is none. Failures of the
  // window calls are the shell's and are ignored.
  virtual bool has_main_window() const = 0;
  // Un-minimizes, shows and focuses the main window, in this order.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void run_script(std::string_view script) = 0;

  // The tray icon "main": made once by the set-up step; its menu is replaced whole.
  virtual std::expected<void, std::string> create_tray(Menu menu, std::string tooltip) = 0;
  virtual bool has_tray() const = 0;
  virtual std::expected<void, std::string> set_tray_menu(Menu menu) = 0;

  // Runs the event loop on the calling (main) thread until end_loop; answers its code.
  virtual int run_loop() = 0;
  // Ends the event loop with `code`; callable from any thread.
  virtual void end_loop(int code) = 0;
};

}  // namespace qb::desktop::shell
