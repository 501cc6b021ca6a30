#pragma once

// File-system calls that differ between platforms. Linux implementation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qb::platform {

// An exclusive whole-file lock on an open lock file. Closing (destroying) it releases the lock.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Opens (creating when missing, never truncating) the lock file and waits without limit for an
// exclusive lock on it. The lock serialises holders across threads and processes.
std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& lock_file);

// The same lock without waiting: an unheld FileLock when another holder has it.
std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& lock_file);

// Flushes an open file descriptor's data to the disk.
std::error_code sync_fd(int fd);

// Renames `from` onto `to`, replacing it, then flushes the containing folder so the rename
// survives a crash.
std::error_code durable_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to the disk.
std::error_code sync_dir(const std::filesystem::path& dir);

// The canonical absolute form of an existing path (symbolic links resolved).
std::expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// The current account's home folder from the password database.
std::optional<std::filesystem::path> home_dir_from_passwd();

// Fills `out` from the operating system's cryptographically secure source, or fails with the
// OS error; there is no weaker fallback, and on failure `out` holds nothing to rely on.
[[nodiscard]] std::expected<void, std::error_code> secure_random_bytes(std::span<std::uint8_t> out);

// The failure of secure_random_bytes as a step's context, and as a whole text:
// "failed to generate random bytes: <OS error>".
inline constexpr std::string_view kRandomBytesFailed = "failed to generate random bytes";
std::string random_bytes_error_text(const std::error_code& error);

namespace testing {

// While one is alive, secure_random_bytes fails with `error` on every thread without asking the
// operating system, so tests can reach the failure its callers must handle. For tests only.
class FailingRandomBytes {
 public:
  explicit FailingRandomBytes(std::error_code error = std::make_error_code(std::errc::io_error));
  FailingRandomBytes(const FailingRandomBytes&) = delete;
  FailingRandomBytes& operator=(const FailingRandomBytes&) = delete;
  ~FailingRandomBytes();
};

}  // namespace testing

// The id of the current process.
std::uint32_t current_pid();

// Whether a process with that id exists now (it may belong to another user); false for 0 and
// for ids beyond the system's range.
bool process_exists(std::uint32_t pid);

}  // namespace qb::platform
