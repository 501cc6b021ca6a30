#include <cstdlib>

#include "desktop/shell/window_shell.h"

namespace qb::desktop::shell {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace qb::desktop::shell
