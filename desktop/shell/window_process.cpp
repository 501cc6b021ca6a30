/*
 * Runs the window in a child process and talks to it over a socket pair, while the tray and the
 * main loop stay in the program. A start spawns the child with its socket end as descriptor 3,
 * starts a reader thread and sends the page; the reader passes on the child's messages and reaps
 * it once the stream ends. mu_ is held through each start and end, so one window process is gone
 * before the next begins, and the child's own mutex covers the state shared with the reader.
 */
#include "desktop/shell/window_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "core/log/log.h"
#include "core/util/mutex.h"
#include "desktop/shell/window_channel.h"

// Handed to the spawn as it is, so QUILLBAY_SHELL_TRACE set for the program also turns on tracing
// in the window process.
extern char** environ;

namespace qb::desktop::shell {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quillbay_desktop";
// The socket's number in the window process.
constexpr int kChildFd = 3;
// How long the window process has to end after "quit", then after SIGTERM.
constexpr auto kQuitWait = 3s;
// Used twice, after SIGTERM and after SIGKILL.
constexpr auto kTermWait = 2s;

// How a reaped process ended, in words.
std::string ending_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

// One started window process. Its reader thread reaps it.
struct WindowProcess {
  WindowProcess(pid_t process, int fd) : pid(process), channel(fd) {}

  const pid_t pid;
  WindowChannel channel;
  bool report_failure = true;  // a start nobody waits for logs a failed window itself

  util::Mutex mu;
  // Notified after `answer` is set and again after `ended` is, so each waiter checks its own
  // condition.
  std::condition_variable_any changed;
  // The answer to "page": ready, or why the window cannot be made.
  std::optional<std::expected<void, std::string>> answer GUARDED_BY(mu);
  // Asked to end ("quit" sent): a show then starts a new window process.
  bool closing GUARDED_BY(mu) = false;
  // Reaped; the pid is no longer ours to signal.
  bool ended GUARDED_BY(mu) = false;
};

// Being set is enough: an empty value turns tracing on too.
bool shell_trace_on() {
  return std::getenv("QUILLBAY_SHELL_TRACE") != nullptr;
}

WindowProcessShell::WindowProcessShell(WindowProcessOptions options)
    : options_(std::move(options)) {}

// The reader thread uses this object, so it has to be joined before the members go.
WindowProcessShell::~WindowProcessShell() {
  util::MutexLock lock(mu_);
  end_window_locked();
}

void WindowProcessShell::set_hooks(WindowProcessHooks hooks) {
  util::MutexLock lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

// Gives out a copy, so a hook runs without hooks_mu_ held and may itself call set_hooks.
WindowProcessHooks WindowProcessShell::hooks() {
  util::MutexLock lock(hooks_mu_);
  return hooks_;
}

void WindowProcessShell::trace(const std::string& text) const {
  if (options_.trace) std::cout << "[shell] " << text << std::endl;
}

// Replaces a running window, then waits up to `limit` for the new one's answer with mu_ held. The
// timeout text stands unless the reader brings "ready", a failure or the early end of the process.
std::expected<void, std::string> WindowProcessShell::open_window(std::chrono::milliseconds limit) {
  util::MutexLock lock(mu_);
  auto started = start_locked(false);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<WindowProcess> window = *started;
  std::expected<void, std::string> answer =
      std::unexpected(std::string("the window process did not make its window in time"));
  {
    util::UniqueLock wait(window->mu);
    if (window->changed.wait_for(wait, limit,
                                 [&]() REQUIRES(window->mu) { return window->answer.has_value(); }))
      answer = *window->answer;
  }
  // After a timeout the process may still be running, and after a failure its reader is still to
  // be joined.
  if (!answer) end_window_locked();
  return answer;
}

pid_t WindowProcessShell::window_pid() {
  util::MutexLock lock(mu_);
  if (!window_) return -1;
  util::MutexLock state(window_->mu);
  return window_->ended ? -1 : window_->pid;
}

// The caller holds mu_. The old window is ended first, which also joins its reader: assigning a
// new thread to a reader_ still joinable would terminate the program.
std::expected<std::shared_ptr<WindowProcess>, std::string> WindowProcessShell::start_locked(
    bool report_failure) {
  end_window_locked();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected("the window process's socket cannot be made: " +
                           std::string(std::strerror(errno)));
  // The program closes its copy of this end after the spawn. If it kept one, receive() would not
  // see the stream end when the window process dies.
  int child_end = fds[1];
  if (child_end == kChildFd) {
    // dup2 onto itself would keep close-on-exec.
    child_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildFd + 1);
    ::close(fds[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 stays open across exec, while both original descriptors close there, so
  // the child does not hold the program's end open.
  posix_spawn_file_actions_adddup2(&actions, child_end, kChildFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own (a terminal's Ctrl-C reaches the program, which ends it), the signals
  // as a fresh process has them.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are put back to their default action.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = options_.program.string();
  // The program's own name in the process list rather than /proc/self/exe.
  std::error_code ec;
  // When the path is not a symbolic link the read fails and the path itself serves as the name.
  const auto target = std::filesystem::read_symlink(options_.program, ec);
  std::string name = ec ? program : target.string();
  std::string option(kWindowProcessOption);
  std::string fd_text = std::to_string(kChildFd);
  std::vector<char*> argv{name.data(), option.data(), fd_text.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number, which is why the message is made from `spawned` and not
  // from errno.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(child_end);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::unexpected("the window process cannot be started: " +
                           std::string(std::strerror(spawned)));
  }
  auto window = std::make_shared<WindowProcess>(pid, fds[0]);
  // Set before the reader thread starts, as that thread reads it without a lock.
  window->report_failure = report_failure;
  window_ = window;
  // The thread holds its own reference, so the record lives on after window_ is cleared.
  reader_ = std::thread([this, window] { read_messages(window); });
  // Waits in the socket until the window process reads it.
  window->channel.send(kPageVerb, options_.page_url ? options_.page_url() : std::string());
  return window;
}

// The reader thread's whole life: messages until the stream ends, then the reaping. It must not
// take mu_ itself, because end_window_locked joins it while its caller holds that lock.
void WindowProcessShell::read_messages(std::shared_ptr<WindowProcess> window) {
  auto answer = [&](std::expected<void, std::string> value) {
    {
      util::MutexLock lock(window->mu);
      // The first answer stays. A process that says "failed" and then exits keeps its own reason,
      // and one that was ready is not turned into a failure by ending later.
      if (window->answer) return;
      window->answer = std::move(value);
    }
    window->changed.notify_all();
  };
  while (auto message = window->channel.receive()) {
    if (message->verb == kReadyVerb) {
      trace("window process " + std::to_string(window->pid) + " started");
      answer({});
    } else if (message->verb == kFailedVerb) {
      if (window->report_failure)
        log::write(log::Level::Warn, kTarget,
                   "[Quillbay] the window cannot be opened: " + message->text);
      answer(std::unexpected(message->text));
    } else if (message->verb == kOpenVerb) {
      if (auto hook = hooks().open_externally) hook(std::move(message->text));
    } else if (message->verb == kCloseVerb) {
      if (auto hook = hooks().close_requested) {
        hook();
      } else {
        window->channel.send(kQuitVerb);
      }
    }
  }
  // The stream ended: the process ended or is about to. Wait for it without reaping, so that
  // its pid stays ours for end_window_locked's signals until `ended` is set.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(window->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  bool was_ready = false;
  {
    // Reaping and setting `ended` happen under one lock, so end_window_locked cannot signal the
    // pid between the two, when it might already belong to another process. The waitpid does not
    // hold the lock for long, since waitid has already seen the exit.
    util::MutexLock lock(window->mu);
    while (::waitpid(window->pid, &status, 0) < 0 && errno == EINTR) {
    }
    window->ended = true;
    was_ready = window->answer.has_value() && window->answer->has_value();
  }
  window->changed.notify_all();
  // Matters only when neither "ready" nor "failed" came: a process that exits early with code 1
  // wakes open_window with "the window process ended (exit status 1)" rather than leaving it to
  // time out.
  answer(std::unexpected("the window process ended (" + ending_text(status) + ")"));
  if (was_ready) {
    trace("window process " + std::to_string(window->pid) + " ended");
    // Exit status 0 counts as a normal close; another status or a signal is logged as a warning.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    log::write(clean ? log::Level::Info : log::Level::Warn, kTarget,
               clean ? std::string("[Quillbay] the window was closed")
                     : "[Quillbay] the window process died (" + ending_text(status) + ")");
  }
}

// Needs mu_. Asks with "quit" first and grows harsher: 3 s for that, 2 s after SIGTERM and 2 s
// after SIGKILL, so up to 7 s of waiting before the join. The wait gives up window->mu, which lets
// the reader set `ended`; a process already reaped ends the loop in its first round.
void WindowProcessShell::end_window_locked() {
  if (window_) {
    std::shared_ptr<WindowProcess> window = std::move(window_);
    window->channel.send(kQuitVerb);
    util::UniqueLock lock(window->mu);
    for (const int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0 && !window->ended) ::kill(window->pid, signal);
      const auto wait = signal == 0 ? kQuitWait : kTermWait;
      if (window->changed.wait_for(lock, wait,
                                   [&]() REQUIRES(window->mu) { return window->ended; }))
        break;
    }
  }
  if (reader_.joinable()) reader_.join();
}

// Shows the running window or starts a new one. A window that is closing or has ended does not
// count, and neither does one whose socket refuses the "show", as its process may be gone but not
// yet reaped. After a start, "show" queues behind "page", so the child reads it once the window is
// made.
void WindowProcessShell::show_main_window() {
  util::MutexLock lock(mu_);
  bool running = false;
  if (window_) {
    util::MutexLock state(window_->mu);
    running = !window_->ended && !window_->closing;
  }
  if (running && window_->channel.send(kShowVerb)) return;
  auto started = start_locked(true);
  if (!started) {
    log::write(log::Level::Warn, kTarget,
               "[Quillbay] the window cannot be opened: " + started.error());
    return;
  }
  (*started)->channel.send(kShowVerb);
}

// Ends the window process instead of hiding its window, and does not wait for it. window_ stays
// set, so the next start or end still finds the old process and joins its reader.
void WindowProcessShell::hide_main_window() {
  util::MutexLock lock(mu_);
  if (!window_) return;
  {
    util::MutexLock state(window_->mu);
    window_->closing = true;
  }
  window_->channel.send(kQuitVerb);
}

// Without a window the script is dropped, not kept for the next one.
void WindowProcessShell::run_script(std::string_view script) {
  util::MutexLock lock(mu_);
  if (window_) window_->channel.send(kScriptVerb, script);
}

std::expected<void, std::string> WindowProcessShell::create_tray(Menu menu, std::string tooltip) {
  auto clicked = [this](std::string id) {
    trace("menu clicked " + id);
    if (auto hook = hooks().menu_clicked) hook(std::move(id));
  };
  auto opened = StatusNotifierTray::open({"quillbay", std::move(tooltip), "utilities-terminal"},
                                         std::move(menu), std::move(clicked));
  // A missing tray is not an error for the caller: it is logged, success is returned and
  // has_tray() stays false.
  if (!opened) {
    log::write(log::Level::Warn, kTarget,
               "[Quillbay] running without a tray icon: " + opened.error());
    return {};
  }
  {
    util::MutexLock lock(tray_mu_);
    tray_ = std::move(*opened);
  }
  trace("tray menu set");
  return {};
}

bool WindowProcessShell::has_tray() const {
  util::MutexLock lock(tray_mu_);
  return tray_ != nullptr;
}

std::expected<void, std::string> WindowProcessShell::set_tray_menu(Menu menu) {
  util::MutexLock lock(tray_mu_);
  if (tray_) {
    tray_->set_menu(std::move(menu));
    trace("tray menu set");
  }
  return {};
}

// Once the loop ends, the window goes first, while the hooks its reader may call are still set;
// then the tray, and the hooks last.
int WindowProcessShell::run_loop() {
  const int code = loop_.run_loop();
  {
    util::MutexLock lock(mu_);
    end_window_locked();
  }
  // No click reaches the program after its loop.
  std::unique_ptr<StatusNotifierTray> tray;
  {
    // Only the move is done under the lock, so destroying the tray does not hold up a thread that
    // is calling has_tray or set_tray_menu.
    util::MutexLock lock(tray_mu_);
    tray = std::move(tray_);
  }
  tray.reset();
  set_hooks({});
  return code;
}

void WindowProcessShell::end_loop(int code) {
  loop_.end_loop(code);
}

}  // namespace qb::desktop::shell
