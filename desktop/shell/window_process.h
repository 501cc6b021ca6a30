#pragma once

// The windowed shell of the program. The window lives in a process of its own: the program
// started again (/proc/self/exe) with the internal option kWindowProcessOption, which opens the
// window module (window_shell.h), runs the GTK loop and ends when the window is closed, freeing
// GTK and WebKit with it. The program keeps the tray, a StatusNotifierTray, and waits in a loop
// like the headless shell's, so that it never maps GTK or WebKit itself. The two talk in the lines
// of window_channel.h over a socket pair whose end the window process inherits; it also inherits
// standard output and standard error.
//
// "Show" starts a new window process when none runs, else shows and focuses the running one. A
// window process that ends (closed or died) is logged and the program goes on with its tray. The
// end of the loop ends the window process: "quit", then SIGTERM, then SIGKILL, each after a short
// wait; it is always reaped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/mutex.h"
#include "desktop/shell/headless_shell.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/status_notifier.h"

namespace qb::desktop::shell {

struct WindowProcess;

// The internal option that starts the program as a window process (not shown in --help); its
// value is the number of the inherited socket.
inline constexpr std::string_view kWindowProcessOption = "--window-process";

// Test mode (QUILLBAY_SHELL_TRACE set): the shell's events ("page loaded", "window shown",
// "menu clicked quit", ...) go to standard output, each as a line starting "[shell] ".
bool shell_trace_on();

struct WindowProcessOptions {
  // The page a new window loads, asked at each start of a window process (with "#token=").
  std::function<std::string()> page_url;
  // The program file the window process runs.
  std::filesystem::path program = "/proc/self/exe";
  bool trace = false;
};

// What the shell hands back to the program; neither may block.
struct WindowProcessHooks {
  std::function<void()> close_requested;                 // the window's close button
  std::function<void(std::string url)> open_externally;  // a link off the page's origin
  std::function<void(std::string id)> menu_clicked;      // a tray menu entry
};

class WindowProcessShell final : public Shell {
 public:
  explicit WindowProcessShell(WindowProcessOptions options);
  ~WindowProcessShell() override;
  WindowProcessShell(const WindowProcessShell&) = delete;
  WindowProcessShell& operator=(const WindowProcessShell&) = delete;

  // Installs the hooks; call before the first window process starts.
  void set_hooks(WindowProcessHooks hooks) EXCLUDES(hooks_mu_);

  // Starts a window process and waits at most `limit` for its window; fails, saying why (the
  // window process's own reason when it gave one), after which none runs.
  std::expected<void, std::string> open_window(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // The pid of the running window process, or -1.
  pid_t window_pid() EXCLUDES(mu_);

  // True: the run has a window, shown by starting a window process when none runs.
  bool has_main_window() const override { return true; }
  void show_main_window() override EXCLUDES(mu_);
  // Closing the window ends its process: it is asked to, and reaped once it has.
  void hide_main_window() override EXCLUDES(mu_);
  // Runs `script` in the running window's page; without a running window it is dropped (a new
  // window loads its page afresh).
  void run_script(std::string_view script) override EXCLUDES(mu_);

  // Opens the StatusNotifierTray; without a session bus the run goes on without a tray (logged).
  std::expected<void, std::string> create_tray(Menu menu, std::string tooltip) override
      EXCLUDES(tray_mu_);
  bool has_tray() const override EXCLUDES(tray_mu_);
  std::expected<void, std::string> set_tray_menu(Menu menu) override EXCLUDES(tray_mu_);

  // Ends the window process and closes the tray before it returns.
  int run_loop() override EXCLUDES(mu_, tray_mu_);
  void end_loop(int code) override;

 private:
  // Under mu_: a new window process with its reader thread, sent its page.
  std::expected<std::shared_ptr<WindowProcess>, std::string> start_locked(bool report_failure)
      REQUIRES(mu_);
  // Under mu_: ends the window process (if any) and joins its reader.
  void end_window_locked() REQUIRES(mu_);
  // The reader thread of one window process.
  void read_messages(std::shared_ptr<WindowProcess> window) EXCLUDES(hooks_mu_);
  WindowProcessHooks hooks() EXCLUDES(hooks_mu_);
  void trace(const std::string& text) const;

  const WindowProcessOptions options_;
  HeadlessShell loop_;
  mutable util::Mutex hooks_mu_;
  WindowProcessHooks hooks_ GUARDED_BY(hooks_mu_);
  mutable util::Mutex tray_mu_;
  std::unique_ptr<StatusNotifierTray> tray_ GUARDED_BY(tray_mu_);
  // Guards the running window process and its reader.
  util::Mutex mu_;
  std::shared_ptr<WindowProcess> window_ GUARDED_BY(mu_);
  std::thread reader_ GUARDED_BY(mu_);
};

// The window process's whole run on the inherited socket `fd`: it reads the page, opens the
// window module (from the folders of window_module_dirs for `program_dir`, the program's own
// folder) and answers "ready" (or "failed <why>", ending with status 1), then runs the GTK loop
// until the window is closed, "quit" arrives or the program's end of the socket closes. Its
// command reader is joined before it ends the process itself, without tearing GTK down.
[[noreturn]] void run_window_process(int fd, const std::filesystem::path& program_dir);

}  // namespace qb::desktop::shell
