// quillbay_desktop: the desktop program. It runs the daemon behind one listener of its own on
// 127.0.0.1, with the window's endpoints under /qb/ui/, in a window with a tray icon;
// `--headless` (or a machine without a display) runs without them and prints the address. The
// window runs in a process of its own: this program started again with an internal option. The
// restart exit code starts the program again in place.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>

#include "core/startup/resource_dir.h"
#include "desktop/app.h"
#include "desktop/setup.h"
#include "desktop/shell/window_process.h"
#include "desktop/ui_assets.h"

int main(int argc, char** argv) {
  CLI::App app{"Quillbay desktop: runs the local daemon for AI coding agents"};
  qb::desktop::ProgramOptions options;
  options.ui_assets = qb::desktop::ui::embedded_ui_assets();
  options.ui_release_origin = qb::desktop::ui::embedded_ui_release_origin();
  std::uint16_t port = options.port;
  bool headless = false;
  app.add_flag("--headless", headless, "Run the daemon without a window");
  app.add_option("--port", port, "Port of the local web server on 127.0.0.1 (0 picks a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // The program's own window process (desktop/shell/window_process.h), not a user's option.
  std::optional<int> window_fd;
  app.add_option(std::string(qb::desktop::shell::kWindowProcessOption), window_fd)->group("");
  app.footer(
      "The data folder is QUILLBAY_DATA_DIR when set, else the program's folder in your home.");
  CLI11_PARSE(app, argc, argv);
  if (window_fd)
    qb::desktop::shell::run_window_process(*window_fd,
                                           qb::startup::running_exe_dir().value_or("."));
  options.port = port;
  options.headless = headless;
  const int code = qb::desktop::run_program(options);
  if (code == qb::desktop::kRestartExitCode) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    std::cerr << "[Quillbay] failed to restart\n";
    return 1;
  }
  return code;
}
