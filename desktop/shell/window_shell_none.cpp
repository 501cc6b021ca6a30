// The program built without GTK: every run is headless.

#include "desktop/shell/window_shell.h"

namespace qb::desktop::shell {

std::expected<std::unique_ptr<WindowShell>, std::string> open_window_shell(WindowOptions) {
  return std::unexpected(std::string("this build has no window"));
}

}  // namespace qb::desktop::shell
