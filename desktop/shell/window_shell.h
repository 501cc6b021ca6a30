#pragma once

// The window of the program's window process: the GTK main loop on the main thread and the
// window "main" showing the program's page. Calls from other threads reach GTK through its main
// loop. Opening fails without a display. The program itself never opens it: it starts the
// window process (window_process.h), which does.
//
// GTK and WebKitGTK live in a module of their own (kWindowModule, beside the program) that only
// the window process opens. The module links none of the program's libraries: what it needs of
// them reaches it through the plain callbacks below, and this header is all that both sides
// share.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/picker.h"

namespace qb::desktop::shell {

// What the window hands back; each runs on the GTK thread and must not block it.
struct WindowHooks {
  std::function<void()> close_requested;                 // the window's close button
  std::function<void(std::string url)> open_externally;  // a link off the page's origin
};

// The picker's readers, which use the program's JSON library.
struct PickerCodec {
  std::function<std::expected<PickRequest, std::string>(std::string_view json_text)> parse;
  std::function<std::string(const PickRequest&, const std::vector<std::string>& paths)> answer;
};

struct WindowOptions {
  // The page the window loads: the listener's address with "#token=".
  std::string page_url;
  // Test mode: the window's events ("page loaded", "window shown", ...) go to standard output.
  bool trace = false;
  PickerCodec picker;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Installs the hooks; call before run_loop.
  virtual void set_hooks(WindowHooks hooks) = 0;
  // Un-minimizes, shows and focuses the window, in this order.
  virtual void show_main_window() = 0;
  // Runs `script` in the page, once it has loaded.
  virtual void run_script(std::string_view script) = 0;
  // Runs the GTK loop on the calling (main) thread until end_loop; answers its code.
  virtual int run_loop() = 0;
  // Ends the GTK loop with `code`; callable from any thread.
  virtual void end_loop(int code) = 0;
};

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_named();

// The module's file name, looked for in the folders of window_module_dirs.
inline constexpr std::string_view kWindowModule = "libqb_window_shell.so";
// Where the module may lie, in order: beside the program (the build puts it there), then the
// installed layout's lib/quillbay beside the program's bin folder.
std::vector<std::filesystem::path> window_module_dirs(const std::filesystem::path& program_dir);
// The module's one exported symbol, of type WindowModuleEntry: it opens GTK and creates the
// (hidden) window, answering the shell, or null with the reason in `error`.
inline constexpr std::string_view kWindowModuleEntry = "qb_window_shell_open";
using WindowModuleEntry = WindowShell* (*)(const WindowOptions* options, std::string* error);

// Loads the module from the first of `module_dirs` that holds it and opens the window loading
// `options.page_url`; on the main thread, once. Fails, saying why, when no display is named,
// the module or the libraries it needs cannot be loaded, or GTK cannot open the display.
// `options.picker` is filled in here.
std::expected<std::unique_ptr<WindowShell>, std::string> open_window_shell(
    WindowOptions options, const std::vector<std::filesystem::path>& module_dirs);

}  // namespace qb::desktop::shell
