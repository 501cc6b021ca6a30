#include "core/process/child.h"

#include <fcntl.h>
#include <poll.h>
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

// Writing to a pipe whose reader has gone must fail with EPIPE, not end this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Sets up the child side between fork and exec; only async-signal-safe calls. With a terminal
// (every target is its terminal side) the child leads a new session with that controlling
// terminal; a detached child leads a new session without one and forks once more, so the program
// that runs is no child of ours and outlives us; else the child only leads a new process group.
[[noreturn]] void exec_child(pid_t parent, int report_fd, const int (&targets)[3], int terminal,
                             bool detached, const char* cwd, const char* path, char* const* argv,
                             char* const* envp) {
  auto fail = [report_fd]() {  // ends the child
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };
  if (detached) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail();
    if (grandchild > 0) ::_exit(0);  // the grandchild goes on, adopted by init
    if (::setsid() < 0) fail();
  } else {
    if (terminal >= 0) {
      if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) fail();
    } else {
      ::setpgid(0, 0);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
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

// A child that has ended and been reaped, with its status when it ended in a known way.
struct Reaped {
  std::optional<ExitStatus> status;
};

// Reaps `pid` when it has ended, without waiting: none while it runs.
std::expected<std::optional<Reaped>, std::error_code> reap_if_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(errno_code(errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  return Reaped{status_of(info)};
}

// Kills the whole group of `pid`, then reaps it with a bounded wait: SIGKILL is carried out
// promptly, but a process stuck in the kernel is left as it is rather than blocking this thread.
// None when it was not reaped in time.
std::optional<Reaped> kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto done = reap_if_ended(pid);
    if (!done) return std::nullopt;
    if (*done) return **done;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Waits until every writer of the report pipe has closed it (a successful exec closes it) and
// returns the errno a failed child reported, or 0.
int read_exec_report(int fd) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? child_errno : 0;
}

// A started child before its handle is made: its id, its process descriptor (when the kernel
// has them) and this program's ends of its piped streams.
struct Launched {
  pid_t pid = -1;
  Fd pidfd;
  Fd ends[3];
};

// Forks and executes `cmd` in a process group of its own or, given the terminal side of a
// pseudo-terminal (`terminal` >= 0), in a session of its own on that terminal. The caller closes
// its copy of the terminal side afterwards. The error is the failure to create the pipes, to find
// the program or to execute it; a child that failed to execute has been reaped.
std::expected<Launched, std::error_code> launch(const Command& cmd, int terminal,
                                                bool detached = false) {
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

  Launched out;
  Fd child_ends[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int stream = 0; stream < 3 && terminal < 0; ++stream) {
    if (modes[stream] == Stdio::Piped) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
      // The child reads its stdin from fds[0] and writes its output to fds[1].
      out.ends[stream].reset(stream == 0 ? fds[1] : fds[0]);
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

  const bool on_terminal = terminal >= 0;
  const int targets[3] = {on_terminal ? terminal : child_ends[0].get(),
                          on_terminal ? terminal : child_ends[1].get(),
                          on_terminal ? terminal : child_ends[2].get()};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_code(errno));
  if (pid == 0) {
    exec_child(parent, report_write.get(), targets, terminal, detached,
               cmd.cwd ? cwd.c_str() : nullptr, path.c_str(), argv.data(), envp.data());
  }
  if (detached) {
    report_write.reset();
    for (auto& end : child_ends) end.reset();
    // The intermediate child ends right after its fork; its grandchild reports a failed exec.
    const int child_errno = read_exec_report(report_read.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      auto done = reap_if_ended(pid);
      if (!done || *done) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill_group_and_reap(pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (child_errno != 0) return std::unexpected(errno_code(child_errno));
    return Launched{};
  }
  // Also set from this side, so the group exists before anyone signals it. A session leader's
  // group is made by setsid() in the child, which would fail if its group already existed.
  if (!on_terminal) ::setpgid(pid, pid);
  report_write.reset();
  for (auto& end : child_ends) end.reset();

  if (const int child_errno = read_exec_report(report_read.get()); child_errno != 0) {
    kill_group_and_reap(pid);
    return std::unexpected(errno_code(child_errno));
  }
  out.pid = pid;
  if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    out.pidfd.reset(fd);
  }
  return out;
}

// The whole milliseconds from now to `deadline`, rounded up so a wait never ends early; 0 once
// it has passed.
int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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
    auto done = reap_if_ended(pid);
    if (!done) return std::unexpected(done.error());
    if (!*done) return false;
    mark_reaped(**done);
    return true;
  }

  void mark_reaped(const Reaped& done) {
    reaped = true;
    status = done.status;
    pidfd.reset();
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
  if (auto done = kill_group_and_reap(st_->pid)) st_->mark_reaped(*done);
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
  auto launched = launch(cmd, terminal != nullptr ? terminal->terminal_ : -1);
  // The terminal side must not stay open here: its output would never end.
  if (terminal != nullptr && terminal->terminal_ >= 0)
    ::close(std::exchange(terminal->terminal_, -1));
  if (!launched) return std::unexpected(launched.error());
  auto st = std::make_shared<State>();
  st->ex = ex;
  st->pid = launched->pid;
  if (launched->pidfd) st->pidfd.emplace(ex, launched->pidfd.release());
  if (launched->ends[0]) st->in.emplace(ex, launched->ends[0].release());
  if (launched->ends[1]) st->out.emplace(ex, launched->ends[1].release());
  if (launched->ends[2]) st->err.emplace(ex, launched->ends[2].release());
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

BlockingChild::BlockingChild(BlockingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::move(other.status_)),
      reaped_(std::exchange(other.reaped_, true)) {}

BlockingChild& BlockingChild::operator=(BlockingChild&& other) noexcept {
  if (this != &other) {
    discard();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::move(other.status_);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

BlockingChild::~BlockingChild() {
  discard();
}

void BlockingChild::discard() {
  if (reaped_) return;
  if (auto done = kill_group_and_reap(pid_)) {
    reaped_ = true;
    status_ = done->status;
  }
}

std::expected<void, std::error_code> spawn_detached(Command cmd) {
  cmd.marker_kind = std::nullopt;
  cmd.in = cmd.out = cmd.err = Stdio::Null;
  auto launched = launch(cmd, -1, true);
  if (!launched) return std::unexpected(launched.error());
  return {};
}

std::expected<BlockingChild, std::error_code> BlockingChild::spawn(const Command& cmd) {
  auto launched = launch(cmd, -1);
  if (!launched) return std::unexpected(launched.error());
  BlockingChild child;
  child.pid_ = launched->pid;
  child.reaped_ = false;
  child.pidfd_ = std::move(launched->pidfd);
  child.in_ = std::move(launched->ends[0]);
  child.out_ = std::move(launched->ends[1]);
  child.err_ = std::move(launched->ends[2]);
  return child;
}

std::optional<std::uint32_t> BlockingChild::id() const {
  if (reaped_) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

Fd BlockingChild::take_stdin() {
  return std::move(in_);
}
Fd BlockingChild::take_stdout() {
  return std::move(out_);
}
Fd BlockingChild::take_stderr() {
  return std::move(err_);
}

bool BlockingChild::read_output_until(std::string& out, std::string& err,
                                      Clock::time_point deadline) {
  struct Stream {
    Fd* fd;
    std::string* text;
  };
  const Stream streams[2] = {{&out_, &out}, {&err_, &err}};
  char buffer[16384];
  for (;;) {
    pollfd watched[2];
    const Stream* owners[2];
    nfds_t count = 0;
    for (const auto& stream : streams) {
      if (!*stream.fd) continue;
      watched[count] = pollfd{stream.fd->get(), POLLIN, 0};
      owners[count++] = &stream;
    }
    if (count == 0) return true;
    const int left = millis_until(deadline);
    if (left == 0) return false;
    const int ready = ::poll(watched, count, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      out_.reset();
      err_.reset();
      return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        owners[i]->text->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->fd->reset();
      }
    }
  }
}

void BlockingChild::kill_group() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::expected<std::optional<ExitStatus>, std::error_code> BlockingChild::wait_until(
    Clock::time_point deadline) {
  for (;;) {
    if (reaped_) return status_.value_or(ExitStatus{});
    auto done = reap_if_ended(pid_);
    if (!done) return std::unexpected(done.error());
    if (*done) {
      reaped_ = true;
      status_ = (*done)->status;
      pidfd_.reset();
      continue;
    }
    const int left = millis_until(deadline);
    if (left == 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      // Readable once the child has ended.
      pollfd ended{pidfd_.get(), POLLIN, 0};
      if (::poll(&ended, 1, left) < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    } else {
      // Kernels without process descriptors: poll for the exit.
      std::this_thread::sleep_for(
          std::min(std::chrono::milliseconds(5), std::chrono::milliseconds(left)));
    }
  }
}

}  // namespace qb::process
