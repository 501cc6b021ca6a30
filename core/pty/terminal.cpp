#include "core/pty/terminal.h"

#include "core/platform/search_path.h"
#include "core/process/env/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qb::pty {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return UniqueFd(fd);
#endif
  (void)pid;
  return UniqueFd();
}

std::expected<UniqueFd, std::error_code> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(last_error());
  return UniqueFd(d);
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

// The session id in /proc/<pid>/stat: the fourth field after the parenthesised command name.
std::optional<pid_t> session_of(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return static_cast<pid_t>(session);
}

// SIGKILL to every process of session `sid`: job-control shells put background jobs in groups
// of their own, which a kill of the leader's group would miss.
void kill_session_members(pid_t sid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (session_of(it->path() / "stat") == sid)
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, std::error_code> PtyReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The terminal side has been closed by every process: the output has ended.
    if (errno == EIO) return 0;
    return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> PtyMaster::resize(TermSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<TermSize, std::error_code> PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
  return TermSize{ws.ws_col, ws.ws_row};
}

std::expected<PtyReader, std::error_code> PtyMaster::try_clone_reader() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return PtyReader(std::move(*fd));
}

std::expected<PtyWriter, std::error_code> PtyMaster::take_writer() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return PtyWriter(std::move(*fd));
}

std::expected<std::optional<std::uint32_t>, std::error_code> PtyChild::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<std::uint32_t>{};
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

std::expected<void, std::error_code> PtyChild::kill(std::chrono::milliseconds reap_within) {
  if (exit_code_) return {};
  // The child leads its own session and process group: end the group, then whatever else
  // still runs in the session.
  if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) {
    if (errno != ESRCH) return std::unexpected(last_error());
  }
  kill_session_members(pid_);
  auto deadline = std::chrono::steady_clock::now() + reap_within;
  for (;;) {
    auto done = try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    wait_for_exit_signal(std::min(left, std::chrono::milliseconds(10)));
  }
}

void PtyChild::wait_for_exit_signal(std::chrono::milliseconds timeout) const {
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return;
  }
  std::this_thread::sleep_for(timeout);
}

std::expected<OpenedPty, OpenError> open_and_spawn(TermSize size, const LaunchSpec& spec) {
  using Stage = OpenError::Stage;
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  // Neither side may leak into children started elsewhere: a stray copy of the terminal side
  // would keep the output from ever ending. Both are opened close-on-exec at once, since another
  // thread may fork at any moment.
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(OpenError{Stage::Open, last_error()});
  UniqueFd master_fd(master);
  char slave_name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave_name, sizeof slave_name) != 0)
    return std::unexpected(OpenError{Stage::Open, last_error()});
  slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return std::unexpected(OpenError{Stage::Open, last_error()});
  UniqueFd slave_fd(slave);
  if (::ioctl(slave, TIOCSWINSZ, &ws) != 0)
    return std::unexpected(OpenError{Stage::Open, last_error()});

  std::string program = spec.program;
  if (program.find('/') == std::string::npos) {
    auto found = platform::find_program(program, spec.path_for_lookup.value_or(""));
    if (!found)
      return std::unexpected(
          OpenError{Stage::Spawn, std::make_error_code(std::errc::no_such_file_or_directory)});
    program = found->string();
  }
  // Everything the child needs is prepared before fork: it only makes system calls afterwards.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(OpenError{Stage::Spawn, last_error()});
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(OpenError{Stage::Spawn, last_error()});
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::login_tty(slave) != 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  report_write.reset();
  slave_fd.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OpenError{Stage::Spawn, {child_errno, std::system_category()}});
  }
  return OpenedPty{PtyMaster(std::move(master_fd)), PtyChild(pid, open_pidfd(pid))};
}

}  // namespace qb::pty
