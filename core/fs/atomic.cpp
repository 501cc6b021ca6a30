/*
 * Replaces whole files by writing a temporary sibling and renaming it over the target, so the new
 * content is flushed before the target's name points at it. Names made by temp_file_name carry the
 * writer's process id, which temp_file_writer reads back so that remove_stale_temp_files can tell
 * a dead writer's leavings from a write in progress. Writing through a link first finds the end of
 * the chain and then goes the same way as a plain write. Failures of a write or a folder reset
 * come back as a ContextError naming the step.
 */
#include "core/fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "core/fs/private_dir.h"
#include "core/platform/error.h"
#include "core/platform/files.h"

namespace qb::fs {

std::string ContextError::chained() const {
  return context + ": " + platform::os_error_text(cause);
}

std::expected<std::string, std::error_code> temp_file_name() {
  static constexpr char kAlphabet[] =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The 12 and the literal prefix below must stay equal to kTempRandomLength and kTempPrefix, or
  // temp_file_writer stops recognizing these names.
  std::array<std::uint8_t, 12> random{};
  if (auto filled = platform::secure_random_bytes(random); !filled)
    return std::unexpected(filled.error());
  std::string name = ".quillbay-write-" + std::to_string(platform::current_pid()) + "-";
  // The low six bits give an index from 0 to 63 into the 64 characters, each equally likely
  // because 256 is a multiple of 64; byte 0x41 gives index 1, '-'.
  for (auto byte : random) name.push_back(kAlphabet[byte & 0x3f]);
  return name;
}

namespace {

constexpr std::string_view kTempPrefix = ".quillbay-write-";
constexpr std::size_t kTempRandomLength = 12;

}  // namespace

std::optional<std::uint32_t> temp_file_writer(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  // The first dash ends the process id, as the random part may hold dashes itself. Ten digits fit
  // the largest 32-bit number, 4294967295; a larger ten-digit one fails in from_chars.
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  if (name.size() - dash - 1 != kTempRandomLength) return std::nullopt;
  std::uint32_t pid = 0;
  const auto* end = name.data() + dash;
  const auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return pid;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir,
                                    std::chrono::seconds stale_after) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  const auto now = std::chrono::system_clock::now();
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto pid = temp_file_writer(it->path().filename().native());
    if (!pid) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    // Age covers a process id that a new process has taken over: a file is kept only while its
    // number is in use and it is at most `stale_after` old.
    const bool stale = now - modified > stale_after;
    if (platform::process_exists(*pid) && !stale) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

std::error_code write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from `done`. An interrupted call is
  // repeated, and a result of 0 becomes an error because retrying it could loop for ever.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, ContextError> write_atomic(const std::filesystem::path& target,
                                               std::string bytes, std::optional<mode_t> mode) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto made = create_private_dirs(parent); !made)
    return std::unexpected(ContextError{"create " + parent.string(), made.error()});

  // An existing file keeps its bits, never more than the caller allows.
  std::optional<mode_t> final_mode = mode;
  struct stat existing {};
  // lstat does not follow a link, so a link or folder at the target lends no bits and `mode`
  // stands. A regular file with 0755 and a `mode` of 0600 gives 0600.
  if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    final_mode = static_cast<mode_t>(existing.st_mode & 0777) & mode.value_or(0777);
  }

  auto temp_name = temp_file_name();
  if (!temp_name)
    return std::unexpected(
        ContextError{std::string(platform::kRandomBytesFailed), temp_name.error()});
  const std::filesystem::path temp = parent / *temp_name;
  // Created with no more than the final bits (the umask may remove some), then set exactly.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, final_mode.value_or(0644));
  if (fd < 0) {
    return std::unexpected(
        ContextError{"create private file " + temp.string(), platform::last_error()});
  }
  // The callers pass the cause as an argument, so errno is read before close and unlink can change
  // it.
  auto fail = [&](std::string context, std::error_code cause,
                  ContextError::Kind step = ContextError::Kind::Step) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ContextError{std::move(context), cause, step});
  };
  if (final_mode && ::fchmod(fd, *final_mode) != 0)
    return fail("create private file " + temp.string(), platform::last_error());
  if (auto werr = write_all(fd, bytes)) return fail("write " + temp.string(), werr);
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (auto serr = platform::sync_fd(fd)) return fail("flush " + temp.string(), serr);
  if (::close(fd) != 0) {
    // The descriptor is given up even when close fails, so `fail` must not close that number
    // again.
    fd = -1;
    return fail("flush " + temp.string(), platform::last_error());
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("replace " + target.string(), platform::last_error(), ContextError::Kind::Replace);
  }
  // The new content is in place; flushing the folder entry makes the rename itself durable.
  (void)platform::sync_dir(parent);
  return {};
}

std::expected<std::filesystem::path, ContextError> resolve_link_chain(
    const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one path
  std::filesystem::path current = path;
  // A chain of 40 links still resolves: the last of the 41 rounds looks at what the fortieth link
  // names. A longer chain, or a loop, runs out of rounds.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    // Anything that is not a link (or cannot be looked at) is the end of the chain; writing
    // there reports whatever is wrong with it.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return std::unexpected(ContextError{"resolve " + path.string(), ec});
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ContextError{
      "resolve " + path.string(), std::make_error_code(std::errc::too_many_symbolic_link_levels)});
}

std::expected<void, ContextError> write_atomic_through_link(const std::filesystem::path& target,
                                                            std::string bytes,
                                                            std::optional<mode_t> mode) {
  auto real = resolve_link_chain(target);
  if (!real) return std::unexpected(std::move(real.error()));
  return write_atomic(*real, std::move(bytes), mode);
}

std::expected<void, ContextError> recreate_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Looks at a link itself, so a dangling link counts as present and is removed like anything else
  // that stands there.
  auto status = std::filesystem::symlink_status(dir, ec);
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected(ContextError{"removing " + dir.string(), ec});
  }
  if (auto made = create_private_dirs(dir); !made)
    return std::unexpected(ContextError{"creating " + dir.string(), made.error()});
  return {};
}

}  // namespace qb::fs
