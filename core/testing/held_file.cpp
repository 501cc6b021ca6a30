/*
 * Blocks readers of a path by putting a FIFO there and keeping a writer open without writing. A
 * test starts the code under test, uses wait_for_reader() to learn that it has the file open,
 * checks with runs_within() that an executor still runs tasks, and then calls release() or
 * restore(). The descriptor doubles as the state: once it is -1, release() and restore() do
 * nothing.
 */
#include "core/testing/held_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "core/testing/eventually.h"

namespace qb::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// How many descriptors of this process other than `own` refer to the file behind `own`.
int other_opens(int own) {
  struct stat target {};
  if (::fstat(own, &target) != 0) return 0;
  int found = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* e = ::readdir(fds)) {
    const std::string name = e->d_name;
    // The descriptor opendir() uses is listed as well, but it refers to a folder and so fails the
    // comparison below.
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    struct stat st {};
    if (::stat(("/proc/self/fd/" + name).c_str(), &st) != 0) continue;
    // Device and inode together identify a file, whichever path or descriptor leads to it.
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++found;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

HeldFile::HeldFile(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) fail("mkfifo " + path_.string());
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) fail("open " + path_.string());
}

HeldFile::~HeldFile() {
  std::error_code ignored;
  // The name goes first: code that opens the path again after the release then finds no file,
  // rather than a FIFO with no writer that would block it.
  if (!restored_) std::filesystem::remove(path_, ignored);
  release("");
}

bool HeldFile::wait_for_reader(std::chrono::milliseconds limit) const {
  return eventually([this] { return fd_ >= 0 && other_opens(fd_) > 0; }, limit);
}

void HeldFile::release(std::string_view content) {
  if (fd_ < 0) return;
  while (!content.empty()) {
    const ssize_t n = ::write(fd_, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // A write may take only part of the content; the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd_);
  fd_ = -1;
}

void HeldFile::restore(std::string_view content) {
  if (fd_ < 0 || restored_) return;
  const std::filesystem::path next = path_.string() + ".restored";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) fail("write " + next.string());
  }
  // The rename comes after the content is complete and before the release. A reader already
  // waiting keeps the old FIFO open, while one that opens the path from now on gets the whole
  // regular file.
  std::filesystem::rename(next, path_);
  restored_ = true;
  release(content);
}

bool runs_within(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit) {
  // Shared with the posted task, which may run after this function has given up and returned. The
  // caller blocks meanwhile, so it must not be on the only thread that runs `ex`.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  boost::asio::post(ex, [ran] { ran->set_value(); });
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace qb::testing
