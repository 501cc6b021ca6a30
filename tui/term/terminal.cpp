/*
 * Puts the terminal into raw mode with its screen, paste and mouse modes on, draws frames, reads
 * events and undoes it all at the end. setup changes the terminal and then fills the globals from
 * which restore_now works, whether it is reached through restore, process exit or a fatal signal.
 * draw sends the renderer's output; poll_events waits on the input and on a pipe that on_winch
 * writes to, so that a resize wakes it like a key does.
 */
#include "tui/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qb::tui::term {

namespace {

// What restore needs, readable from a signal handler.
volatile std::sig_atomic_t g_active = 0;
volatile std::sig_atomic_t g_cursor_hidden = 0;
int g_in = -1;
int g_out = -1;
termios g_saved{};
// Read end, then write end; both stay -1 when the pipe cannot be made, and resizes then go
// unreported.
int g_winch[2] = {-1, -1};

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

std::error_code last_error() {
  return {errno, std::system_category()};
}

// write(2) of all of `bytes`, async-signal-safe; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Async-signal-safe: raw mode off, then the sequences off until the first write that fails.
void restore_now(bool show_cursor) {
  if (g_active == 0) return;
  // Cleared first, so that a signal during the restore, or the exit handler after it, does not run
  // it twice.
  g_active = 0;
  const int saved_errno = errno;
  (void)::tcsetattr(g_in, TCSANOW, &g_saved);
  if (write_all(g_out, seq::kMouseOff) && write_all(g_out, seq::kPasteOff) &&
      write_all(g_out, seq::kAltScreenOff) && show_cursor && g_cursor_hidden != 0) {
    if (write_all(g_out, seq::kShowCursor)) g_cursor_hidden = 0;
  }
  errno = saved_errno;
}

// Once the terminal is back, the default action is set and the signal raised again, so that the
// process still ends by that signal and its parent can see it.
extern "C" void on_fatal_signal(int sig) {
  restore_now(true);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void on_winch(int) {
  // The handler may run between a failed call and the check of errno in the interrupted code.
  const int saved_errno = errno;
  const char byte = 1;
  (void)!::write(g_winch[1], &byte, 1);
  errno = saved_errno;
}

void at_exit_restore() {
  restore_now(true);
}

void install_handlers() {
  // setup may run more than once; the pipe, the handlers and the exit hook are needed once per
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the draining loop in
    // poll_events ends when the pipe is empty.
    if (::pipe2(g_winch, O_CLOEXEC | O_NONBLOCK) != 0) g_winch[0] = g_winch[1] = -1;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_fatal_signal;
    for (const int sig : kRestoreSignals) ::sigaction(sig, &sa, nullptr);
    if (g_winch[1] >= 0) {
      struct sigaction wa {};
      sigemptyset(&wa.sa_mask);
      wa.sa_flags = SA_RESTART;
      wa.sa_handler = on_winch;
      ::sigaction(SIGWINCH, &wa, nullptr);
    }
    std::atexit(at_exit_restore);
  });
}

std::expected<std::pair<u16, u16>, std::error_code> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
  return std::pair<u16, u16>{ws.ws_col, ws.ws_row};
}

}  // namespace

std::string IoError::message() const {
  return "I/O error while " + context + ": " + cause.message();
}

// Until g_active is set, restore_now does nothing, so the failure paths here put the saved mode
// back themselves.
std::expected<Terminal, IoError> setup(TerminalFds fds) {
  termios saved{};
  if (::tcgetattr(fds.in, &saved) != 0) {
    return std::unexpected(IoError{std::string(context::kRawMode), last_error()});
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fds.in, TCSANOW, &raw) != 0) {
    return std::unexpected(IoError{std::string(context::kRawMode), last_error()});
  }
  for (const auto bytes : {seq::kAltScreenOn, seq::kPasteOn, seq::kMouseOn}) {
    if (!write_all(fds.out, bytes)) {
      // Taken before tcsetattr, which may overwrite errno.
      const auto err = last_error();
      (void)::tcsetattr(fds.in, TCSANOW, &saved);
      return std::unexpected(IoError{std::string(context::kAltScreen), err});
    }
  }
  const auto size = window_size(fds.out);
  if (!size) {
    (void)::tcsetattr(fds.in, TCSANOW, &saved);
    (void)(write_all(fds.out, seq::kMouseOff) && write_all(fds.out, seq::kPasteOff) &&
           write_all(fds.out, seq::kAltScreenOff));
    return std::unexpected(IoError{std::string(context::kCreate), size.error()});
  }
  install_handlers();
  g_in = fds.in;
  g_out = fds.out;
  g_saved = saved;
  g_cursor_hidden = 0;
  // Set last: a signal handler that sees it set finds the descriptors and the saved mode filled
  // in.
  g_active = 1;
  return Terminal(fds, size->first, size->second);
}

// Leaves the cursor as it is; the Terminal's destructor shows it.
void restore() {
  restore_now(false);
}

Terminal::Terminal(Terminal&& other) noexcept
    : fds_(other.fds_),
      columns_(other.columns_),
      rows_(other.rows_),
      renderer_(std::move(other.renderer_)),
      decoder_(std::move(other.decoder_)),
      out_(std::move(other.out_)) {
  // Keeps the destructor of the emptied object from showing the cursor while the new one is in
  // use.
  other.moved_ = true;
}

Terminal::~Terminal() {
  // The flag is also 0 when a restore has already shown the cursor.
  if (moved_ || g_cursor_hidden == 0) return;
  if (write_all(fds_.out, seq::kShowCursor)) {
    g_cursor_hidden = 0;
  } else {
    std::fprintf(stderr, "Failed to show the cursor: %s\n", last_error().message().c_str());
  }
}

int Terminal::resize_fd() const {
  return g_winch[0];
}

std::error_code Terminal::read_size() {
  const auto size = window_size(fds_.out);
  if (!size) return size.error();
  columns_ = size->first;
  rows_ = size->second;
  return {};
}

std::expected<void, IoError> Terminal::draw(const Buffer& frame, std::optional<Pos> cursor) {
  out_.clear();
  renderer_.render(frame, cursor, out_);
  // Set before the write, so that a fatal signal in the middle of it still finds out that the
  // cursor has to be shown.
  g_cursor_hidden = renderer_.cursor_hidden() ? 1 : 0;
  if (!write_all(fds_.out, out_)) {
    // Part of the frame may be on the screen, so the next draw clears it and starts over.
    renderer_.invalidate();
    return std::unexpected(IoError{std::string(context::kDraw), last_error()});
  }
  return {};
}

std::expected<std::vector<Event>, IoError> Terminal::poll_events(
    std::chrono::milliseconds timeout) {
  std::vector<Event> events;
  // A lone ESC is the Esc key once no more bytes follow it quickly.
  constexpr std::chrono::milliseconds kEscWait{30};
  // With bytes pending, a timeout of 1000 ms shrinks to 30, while one of 10 stays.
  const auto wait = decoder_.pending() ? std::min(timeout, kEscWait) : timeout;
  pollfd fds[2] = {{fds_.in, POLLIN, 0}, {g_winch[0], POLLIN, 0}};
  const int n = ::poll(fds, g_winch[0] >= 0 ? 2 : 1, static_cast<int>(wait.count()));
  if (n < 0) {
    // poll is not resumed after a signal, even with SA_RESTART. A resize that caused this is still
    // in the pipe for the next call.
    if (errno == EINTR) return events;
    return std::unexpected(IoError{std::string(context::kPoll), last_error()});
  }
  if (g_winch[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
    char drain[64];
    // Takes all waiting bytes, so that a burst of resizes gives one event with the latest size.
    while (::read(g_winch[0], drain, sizeof drain) > 0) {
    }
    if (!read_size()) events.emplace_back(ResizeEvent{columns_, rows_});
  }
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char bytes[4096];
    const auto got = ::read(fds_.in, bytes, sizeof bytes);
    if (got < 0 && errno != EINTR && errno != EAGAIN) {
      return std::unexpected(IoError{std::string(context::kRead), last_error()});
    }
    // End of input is reported as an error; poll would otherwise return at once on every further
    // call.
    if (got == 0) {
      return std::unexpected(
          IoError{std::string(context::kRead), std::make_error_code(std::errc::io_error)});
    }
    if (got > 0) decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(got)), events);
  } else if (n == 0 && decoder_.pending()) {
    // Reached only when the wait ran out with nothing to read, the quiet moment that flush
    // expects.
    decoder_.flush(events);
  }
  return events;
}

}  // namespace qb::tui::term
