/*
 * Wraps Linux calls for locking, flushing, renaming, random bytes and process checks, handing
 * failures back mostly as std::error_code values. The flock, fsync and getrandom calls are
 * repeated when a signal interrupts them, and errno is read before a later call can overwrite it.
 * The only state shared between calls is an atomic error number through which tests make
 * secure_random_bytes fail.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/platform/error.h"
#include "core/platform/files.h"

namespace qb::platform {

// Has to be called right after the failing call, before anything else can set errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

errors::ChainError io_error(const std::error_code& code) {
  return errors::ChainError(os_error_text(code), code);
}

std::string os_error_text(const std::error_code& ec) {
  // Values of these two categories are errno numbers here; a code of another category gets its
  // message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, moving a lock onto itself would release it.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the descriptor drops the flock
    // Marks the lock as unheld, so a later release or the destructor does not close a descriptor
    // number that has been given out again since.
    fd_ = -1;
  }
}

std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& lock_file) {
  // A flock belongs to the open file description, so a new open per call makes threads of one
  // process exclude each other too. O_CLOEXEC keeps programs started meanwhile from inheriting the
  // descriptor and with it the lock.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may set errno itself.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return FileLock(fd);
}

std::expected<FileLock, std::error_code> try_lock_exclusive(
    const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool busy = errno == EWOULDBLOCK;
    auto ec = last_error();
    ::close(fd);
    // A busy lock is a successful result without a lock, so callers must check held() and not only
    // whether a value came back.
    if (busy) return FileLock();
    return std::unexpected(ec);
  }
  return FileLock(fd);
}

std::error_code sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  // The parent path of a bare file name such as "a.json" is empty and stands for the current
  // folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto ec = sync_fd(fd);
  ::close(fd);
  return ec;
}

std::error_code durable_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // Works only within one file system. The content of `from` is not flushed here, so a caller that
  // needs it to survive a crash calls sync_fd on it first.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  // The rename already happened; a failed folder flush only weakens durability, so it is
  // reported to the caller but the new content is in place.
  return sync_dir(to.parent_path());
}

std::expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path) {
  std::error_code ec;
  auto result = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return result;
}

std::optional<std::filesystem::path> home_dir_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the buffer then starts at 16384 bytes and
  // doubles on each ERANGE.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buf`, so it is copied into the path before the buffer goes away.
  return std::filesystem::path(result->pw_dir);
}

namespace {

// The errno a FailingRandomBytes forces on secure_random_bytes; 0 when none is alive.
std::atomic<int> forced_random_failure{0};

}  // namespace

std::expected<void, std::error_code> secure_random_bytes(std::span<std::uint8_t> out) {
  if (const int forced = forced_random_failure.load(std::memory_order_relaxed); forced != 0)
    return std::unexpected(std::error_code(forced, std::system_category()));
  std::size_t filled = 0;
  // getrandom may deliver less than asked: if 256 of 300 bytes arrive, the next round asks for the
  // other 44 at offset 256. An empty span succeeds without a call.
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::string random_bytes_error_text(const std::error_code& error) {
  return std::string(kRandomBytesFailed) + ": " + os_error_text(error);
}

namespace testing {

FailingRandomBytes::FailingRandomBytes(std::error_code error) {
  // Keeps the number but not the category; an error with value 0 forces nothing.
  forced_random_failure.store(error.value(), std::memory_order_relaxed);
}

FailingRandomBytes::~FailingRandomBytes() {
  forced_random_failure.store(0, std::memory_order_relaxed);
}

}  // namespace testing

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

bool process_exists(std::uint32_t pid) {
  // kill treats 0 as the caller's own process group, and a larger id would turn negative in the
  // cast: 4294967295 becomes -1, which addresses all processes.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
  // but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qb::platform
