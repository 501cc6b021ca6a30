#include "core/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/platform/search_path.h"
#include "core/process/marker.h"
#include "core/rt/time.h"

namespace qb::process {

namespace asio = boost::asio;

namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// The child's search path: the value stored under exactly "PATH" (names are case-sensitive here).
std::string search_path(const std::unordered_map<std::string, std::string>& env) {
  auto it = env.find(std::string(platform::kPathName));
  return it == env.end() ? std::string() : it->second;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writing to a pipe whose reader has gone must fail with EPIPE, not end this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Sets up the child side between fork and exec; only async-signal-safe calls. With a terminal
// (every target is its terminal side) the child leads a new session with that controlling
// terminal, else it only leads a new process group.
[[noreturn]] void exec_child(pid_t parent, int report_fd, const int (&targets)[3], int terminal,
                             const char* cwd, const char* path, char* const* argv,
                             char* const* envp) {
  auto fail = [report_fd]() {  // ends the child
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };
  if (terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) fail();
  } else {
    ::setpgid(0, 0);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  for (int stream = 0; stream < 3; ++stream) {
    const int fd = targets[stream];
    if (fd < 0) continue;
    if (fd == stream) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail();
    } else if (::dup2(fd, stream) < 0) {
      fail();
    }
  }
  // Dispositions this program ignores (SIGPIPE) would be inherited through exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail();
  ::execve(path, argv, envp);
  fail();
  ::_exit(127);
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{info.si_status, std::nullopt};
    case CLD_KILLED:
    case CLD_DUMPED:
      return ExitStatus{std::nullopt, info.si_status};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<Terminal, std::error_code> Terminal::open(TerminalSize size) {
  const int control = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (control < 0) return std::unexpected(errno_code(errno));
  Terminal term(control, -1);
  char name[128];
  if (::grantpt(control) != 0 || ::unlockpt(control) != 0 ||
      ::ptsname_r(control, name, sizeof name) != 0)
    return std::unexpected(errno_code(errno));
  term.terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (term.terminal_ < 0) return std::unexpected(errno_code(errno));
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(term.terminal_, TIOCSWINSZ, &ws) != 0) return std::unexpected(errno_code(errno));
  return term;
}

Terminal::Terminal(Terminal&& other) noexcept
    : control_(std::exchange(other.control_, -1)), terminal_(std::exchange(other.terminal_, -1)) {}

Terminal& Terminal::operator=(Terminal&& other) noexcept {
  if (this != &other) {
    close();
    control_ = std::exchange(other.control_, -1);
    terminal_ = std::exchange(other.terminal_, -1);
  }
  return *this;
}

Terminal::~Terminal() {
  close();
}

void Terminal::close() {
  if (control_ >= 0) ::close(std::exchange(control_, -1));
  if (terminal_ >= 0) ::close(std::exchange(terminal_, -1));
}

std::string ExitStatus::text() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) +
           (abbrev != nullptr ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "unknown status";
}

struct Child::State {
  asio::any_io_executor ex;
  pid_t pid = -1;
  std::optional<Pipe> pidfd;
  std::optional<Pipe> in, out, err, terminal;
  std::optional<ExitStatus> status;
  bool reaped = false;

  // Reaps without waiting; true once the child is reaped.
  std::expected<bool, std::error_code> poll() {
    if (reaped) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) return false;
      return std::unexpected(errno_code(errno));
    }
    if (info.si_pid == 0) return false;
    reaped = true;
    status = status_of(info);
    pidfd.reset();
    return true;
  }
};

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    discard();
    st_ = std::move(other.st_);
  }
  return *this;
}

Child::~Child() {
  discard();
}

void Child::discard() {
  if (!st_ || st_->reaped) return;
  // Kill the whole group, then reap with a bounded wait: SIGKILL is carried out promptly, but a
  // process stuck in the kernel is left as it is rather than blocking this thread.
  ::kill(-st_->pid, SIGKILL);
  ::kill(st_->pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto done = st_->poll();
    if (!done || *done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::expected<Child, std::error_code> Child::spawn(const asio::any_io_executor& ex,
                                                   const Command& cmd) {
  return start(ex, cmd, nullptr);
}

std::expected<Child, std::error_code> Child::spawn(const asio::any_io_executor& ex,
                                                   const Command& cmd, Terminal terminal) {
  return start(ex, cmd, &terminal);
}

std::expected<Child, std::error_code> Child::start(const asio::any_io_executor& ex,
                                                   const Command& cmd, Terminal* terminal) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::pair<std::string, std::string>> env_pairs = cmd.env;
  if (cmd.marker_kind) {
    env_pairs.emplace_back(kChildMarkerName, format_marker(current_marker(*cmd.marker_kind)));
  }
  std::unordered_map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (const auto& [name, value] : env_pairs) {
    if (!cmd.marker_kind && name == kChildMarkerName) continue;
    if (env_map.insert_or_assign(name, value).second) env_order.push_back(name);
  }

  std::string path;
  if (cmd.program.find('/') != std::string::npos) {
    path = cmd.program;
  } else if (auto found = platform::find_program(cmd.program, search_path(env_map))) {
    path = found->string();
  } else {
    return std::unexpected(errno_code(ENOENT));
  }

  std::vector<std::string> arg_texts{cmd.program};
  arg_texts.insert(arg_texts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (const auto& name : env_order) env_texts.push_back(name + "=" + env_map.at(name));
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  Fd parent_ends[3];
  Fd child_ends[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int stream = 0; stream < 3 && terminal == nullptr; ++stream) {
    if (modes[stream] == Stdio::Piped) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
      // The child reads its stdin from fds[0] and writes its output to fds[1].
      parent_ends[stream].reset(stream == 0 ? fds[1] : fds[0]);
      child_ends[stream].reset(stream == 0 ? fds[0] : fds[1]);
    } else if (modes[stream] == Stdio::Null) {
      const int fd = ::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_code(errno));
      child_ends[stream].reset(fd);
    }
  }
  if (cmd.in == Stdio::Piped) ignore_sigpipe();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd report_read(report[0]), report_write(report[1]);

  const int term = terminal != nullptr ? terminal->terminal_ : -1;
  const int targets[3] = {terminal != nullptr ? term : child_ends[0].get(),
                          terminal != nullptr ? term : child_ends[1].get(),
                          terminal != nullptr ? term : child_ends[2].get()};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_code(errno));
  if (pid == 0) {
    exec_child(parent, report_write.get(), targets, term, cmd.cwd ? cwd.c_str() : nullptr,
               path.c_str(), argv.data(), envp.data());
  }
  // Also set from this side, so the group exists before anyone signals it. A session leader's
  // group is made by setsid() in the child, which would fail if its group already existed.
  if (terminal == nullptr) ::setpgid(pid, pid);
  report_write.reset();
  for (auto& end : child_ends) end.reset();
  // The terminal side must not stay open here: its output would never end.
  if (terminal != nullptr) ::close(std::exchange(terminal->terminal_, -1));

  auto st = std::make_shared<State>();
  st->ex = ex;
  st->pid = pid;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    Child failed(st);  // reaps the child on the way out
    return std::unexpected(errno_code(child_errno));
  }
  if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    st->pidfd.emplace(ex, fd);
  }
  if (parent_ends[0].get() >= 0) st->in.emplace(ex, parent_ends[0].release());
  if (parent_ends[1].get() >= 0) st->out.emplace(ex, parent_ends[1].release());
  if (parent_ends[2].get() >= 0) st->err.emplace(ex, parent_ends[2].release());
  if (terminal != nullptr) st->terminal.emplace(ex, std::exchange(terminal->control_, -1));
  return Child(std::move(st));
}

std::optional<std::uint32_t> Child::id() const {
  if (!st_ || st_->reaped) return std::nullopt;
  return static_cast<std::uint32_t>(st_->pid);
}

std::optional<Pipe> Child::take_stdin() {
  return std::exchange(st_->in, std::nullopt);
}
std::optional<Pipe> Child::take_stdout() {
  return std::exchange(st_->out, std::nullopt);
}
std::optional<Pipe> Child::take_stderr() {
  return std::exchange(st_->err, std::nullopt);
}
std::optional<Pipe> Child::take_terminal() {
  return std::exchange(st_->terminal, std::nullopt);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  auto done = st_->poll();
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<ExitStatus>();
  return st_->status.value_or(ExitStatus{});
}

std::error_code Child::start_kill() {
  if (st_->reaped) return {};
  if (::kill(st_->pid, SIGKILL) != 0) return errno_code(errno);
  return {};
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  auto st = st_;  // keeps the state alive even if this handle moves meanwhile
  for (;;) {
    auto done = st->poll();
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return st->status.value_or(ExitStatus{});
    if (st->pidfd) {
      auto [ec] =
          co_await st->pidfd->async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(ec);
    } else {
      // Kernels without process descriptors: poll for the exit.
      co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

asio::awaitable<std::error_code> Child::wait_ended() {
  auto st = st_;  // keeps the state alive even if this handle moves meanwhile
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      co_return errno_code(errno);
    }
    if (info.si_pid != 0) co_return std::error_code();
    if (st->pidfd) {
      auto [ec] =
          co_await st->pidfd->async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return ec;
    } else {
      co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

asio::awaitable<std::expected<std::optional<ExitStatus>, std::error_code>> Child::wait_for(
    std::chrono::steady_clock::duration limit) {
  auto r = co_await rt::with_timeout(limit, wait());
  if (!r) co_return std::optional<ExitStatus>();
  if (!*r) co_return std::unexpected(r->error());
  co_return std::optional<ExitStatus>(**r);
}

}  // namespace qb::process
