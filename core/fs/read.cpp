/*
 * Reads a whole file into a string in blocks of up to 16 KiB, and turns a failed open or read into
 * an error that names the path.
 */
#include "core/fs/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/error.h"

namespace qb::fs {

std::expected<std::string, ContextError> read_file(const std::filesystem::path& path) {
  auto fail = [&path] {
    return std::unexpected(ContextError{"read " + path.string(), platform::last_error()});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  std::string bytes;
  char buffer[16384];
  // A read that a signal interrupts is tried again.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Built before close, which may overwrite errno.
      auto failure = fail();
      ::close(fd);
      return failure;
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace qb::fs
