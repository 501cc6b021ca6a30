#include "core/process/env/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>

namespace qb::process::env {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// Closes a descriptor it owns unless ownership was handed on with release().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Kills the child's process group and reaps the child unless it was reaped already; runs on
// every way out of run_child, including the abandonment of the coroutine.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (!reaped_) kill_and_reap();
  }

  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    reap();
  }
  void reap() {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Non-blocking check; true once the child has ended (and is reaped).
  bool try_reap() {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  std::optional<int> exit_code() const {
    if (reaped_ && WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& out) {
  // Ends at end of file, on a read error or when cancelled; what was read so far is kept.
  co_await asio::async_read(pipe, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> wait_exit(asio::posix::stream_descriptor* pid_watch, Reaper& reaper) {
  if (pid_watch != nullptr) {
    co_await pid_watch->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    reaper.reap();
    co_return;
  }
  // Kernels without process descriptors: poll for the exit.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!reaper.try_reap()) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  for (const auto& folder : split_path_list(path_value)) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<ChildOutput, std::error_code>> run_child(
    ChildSpec spec, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;

  fs::path program;
  if (spec.program.find('/') != std::string::npos) {
    program = spec.program;
  } else if (auto found = find_program(spec.program, find_path_value(spec.env).value_or(""))) {
    program = *found;
  } else {
    co_return std::unexpected(errno_code(ENOENT));
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return std::unexpected(errno_code(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return std::unexpected(errno_code(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arg_texts;
  arg_texts.push_back(spec.program);
  arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : spec.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) co_return std::unexpected(errno_code(rc));

  Reaper reaper(pid);
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> pid_watch;
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    pid_watch.emplace(executor, pidfd);
  }
  asio::posix::stream_descriptor out_stream(executor, out_read.release());
  asio::posix::stream_descriptor err_stream(executor, err_read.release());
  asio::steady_timer deadline(executor, timeout);
  ChildOutput result;

  auto finish = [&]() -> asio::awaitable<void> {
    co_await (read_all(out_stream, result.out) && read_all(err_stream, result.err));
    co_await wait_exit(pid_watch ? &*pid_watch : nullptr, reaper);
  };
  auto outcome = co_await (finish() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    result.timed_out = true;
    reaper.kill_and_reap();
  }
  result.exit_code = reaper.exit_code();
  co_return result;
}

std::expected<ChildOutput, std::error_code> run_child_blocking(ChildSpec spec,
                                                               std::chrono::milliseconds timeout) {
  asio::io_context context;
  std::optional<std::expected<ChildOutput, std::error_code>> result;
  std::exception_ptr failure;
  asio::co_spawn(context, run_child(std::move(spec), timeout),
                 [&](std::exception_ptr e, std::expected<ChildOutput, std::error_code> r) {
                   failure = e;
                   if (!e) result = std::move(r);
                 });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qb::process::env
