#include "core/fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/platform/error.h"
#include "core/platform/files.h"

namespace qb::fs {

std::string ContextError::chained() const {
  return context + ": " + platform::os_error_text(cause);
}

std::string temp_file_name() {
  static constexpr char kAlphabet[] =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<std::uint8_t, 12> random{};
  platform::secure_random_bytes(random);
  std::string name = ".quillbay-write-" + std::to_string(platform::current_pid()) + "-";
  for (auto byte : random) name.push_back(kAlphabet[byte & 0x3f]);
  return name;
}

namespace {

std::error_code write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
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
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ContextError{"create " + parent.string(), ec});

  const std::filesystem::path temp = parent / temp_file_name();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) {
    return std::unexpected(
        ContextError{"create private file " + temp.string(), platform::last_error()});
  }
  auto fail = [&](std::string context, std::error_code cause) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ContextError{std::move(context), cause});
  };
  if (mode && ::fchmod(fd, *mode) != 0)
    return fail("create private file " + temp.string(), platform::last_error());
  if (auto werr = write_all(fd, bytes)) return fail("write " + temp.string(), werr);
  if (auto serr = platform::sync_fd(fd)) return fail("flush " + temp.string(), serr);
  if (::close(fd) != 0) {
    fd = -1;
    return fail("flush " + temp.string(), platform::last_error());
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("replace " + target.string(), platform::last_error());
  }
  // The new content is in place; flushing the folder entry makes the rename itself durable.
  (void)platform::sync_dir(parent);
  return {};
}

std::expected<void, ContextError> recreate_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dir, ec);
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected(ContextError{"removing " + dir.string(), ec});
  }
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ContextError{"creating " + dir.string(), ec});
  return {};
}

}  // namespace qb::fs
