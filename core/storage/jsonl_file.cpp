#include "core/storage/jsonl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::storage::jsonl::detail {
namespace {

constexpr std::string_view kLogTarget = "common::storage::jsonl";
constexpr std::size_t kReadChunk = 64 * 1024;

JsonlError io_error(const std::filesystem::path& path, std::error_code ec) {
  return JsonlError{JsonlError::Io{path, ec}};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes every byte, repeating partial writes. A write that accepts nothing is write_zero.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::last_error();
    }
    if (n == 0) return make_error_code(IoErrc::write_zero);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code pread_exact(int fd, char* out, std::size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // file shrank under us
    out += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// The offset just after the last line feed of the first `size` bytes (0 when there is none).
std::expected<off_t, std::error_code> end_of_last_line(int fd, off_t size) {
  std::vector<char> buf(kReadChunk);
  off_t end = size;
  while (end > 0) {
    const auto len = static_cast<std::size_t>(std::min<off_t>(end, kReadChunk));
    const off_t start = end - static_cast<off_t>(len);
    if (auto ec = pread_exact(fd, buf.data(), len, start)) return std::unexpected(ec);
    for (std::size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

std::error_code truncate_to(int fd, off_t size) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return platform::last_error();
  }
  return {};
}

}  // namespace

std::expected<void, JsonlError> create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto made = fs::create_private_dirs(parent); !made)
    return std::unexpected(io_error(parent, made.error()));
  return {};
}

std::expected<void, JsonlError> append_line(
    const std::filesystem::path& path, std::string line,
    const std::function<bool(std::string_view)>& is_record) {
  line.push_back('\n');
  // Read access is needed to look at an unterminated last line.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(io_error(path, platform::last_error()));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(path, platform::last_error()));
  off_t old_size = st.st_size;

  if (old_size > 0) {
    char last = 0;
    if (auto ec = pread_exact(fd.get(), &last, 1, old_size - 1)) {
      return std::unexpected(io_error(path, ec));
    }
    if (last != '\n') {
      auto line_start = end_of_last_line(fd.get(), old_size);
      if (!line_start) return std::unexpected(io_error(path, line_start.error()));
      std::string tail(static_cast<std::size_t>(old_size - *line_start), '\0');
      if (auto ec = pread_exact(fd.get(), tail.data(), tail.size(), *line_start)) {
        return std::unexpected(io_error(path, ec));
      }
      const bool complete = text::is_valid_utf8(tail) &&
                            (text::trim_unicode_whitespace(tail).empty() || is_record(tail));
      if (complete) {
        line.insert(line.begin(), '\n');
      } else {
        if (auto ec = truncate_to(fd.get(), *line_start)) {
          return std::unexpected(io_error(path, ec));
        }
        log::write(log::Level::Warn, kLogTarget, "truncated a torn last line before appending",
                   {{"path", text::path_display(path)}, {"bytes", std::to_string(tail.size())}});
        old_size = *line_start;
      }
    }
  }

  if (auto ec = write_all(fd.get(), line)) {
    // Leave no partial record behind: the next append must start on a line of its own.
    (void)truncate_to(fd.get(), old_size);
    return std::unexpected(io_error(path, ec));
  }
  return {};
}

std::expected<void, JsonlError> read_lines(const std::filesystem::path& path,
                                           const ParseLine& parse) {
  TailPosition pos;
  return read_tail(
      path, pos, [] {},
      [&](std::string_view line) -> std::expected<bool, std::string> {
        if (auto err = parse(line)) return std::unexpected(std::move(*err));
        return true;
      });
}

namespace {

// The bytes of [offset - kTailCheckBytes, offset), or fewer at the file's start.
std::expected<std::string, std::error_code> bytes_before(int fd, std::uint64_t offset) {
  const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kTailCheckBytes));
  std::string out(len, '\0');
  if (auto ec = pread_exact(fd, out.data(), len, static_cast<off_t>(offset - len)))
    return std::unexpected(ec);
  return out;
}

// Whether the open file is the one `pos` was taken from, unchanged up to its offset.
std::expected<bool, std::error_code> same_file(int fd, const struct stat& st,
                                               const TailPosition& pos) {
  if (static_cast<std::uint64_t>(st.st_dev) != pos.device ||
      static_cast<std::uint64_t>(st.st_ino) != pos.inode ||
      static_cast<std::uint64_t>(st.st_size) < pos.offset)
    return false;
  auto seen = bytes_before(fd, pos.offset);
  if (!seen) return std::unexpected(seen.error());
  return *seen == pos.seen_end;
}

}  // namespace

std::expected<void, JsonlError> read_tail(const std::filesystem::path& path, TailPosition& pos,
                                          const std::function<void()>& restart,
                                          const TakeLine& take) {
  auto start_over = [&] {
    restart();
    pos = TailPosition{};
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) return std::unexpected(io_error(path, platform::last_error()));
    if (pos.started()) start_over();
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(path, platform::last_error()));
  // Only a regular file can be read from a position; anything else (a pipe) is read whole.
  const bool regular = S_ISREG(st.st_mode);
  if (pos.started()) {
    auto same =
        regular ? same_file(fd.get(), st, pos) : std::expected<bool, std::error_code>(false);
    if (!same) return std::unexpected(io_error(path, same.error()));
    if (!*same) start_over();
  }
  pos.device = static_cast<std::uint64_t>(st.st_dev);
  pos.inode = static_cast<std::uint64_t>(st.st_ino);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  if (regular && pos.open_line && size > pos.offset) {
    // The line taken last is now ended by its line feed, or the file was rewritten.
    char next = 0;
    if (auto ec = pread_exact(fd.get(), &next, 1, static_cast<off_t>(pos.offset)))
      return std::unexpected(io_error(path, ec));
    if (next == '\n') {
      ++pos.offset;
      pos.open_line = false;
    } else {
      start_over();
      pos.device = static_cast<std::uint64_t>(st.st_dev);
      pos.inode = static_cast<std::uint64_t>(st.st_ino);
    }
  }

  // Handles one line (without its line ending) that ends at `end`; `terminated` is false only
  // for a last line without line feed. Yields false to stop reading.
  auto handle = [&](std::string_view line, std::uint64_t end,
                    bool terminated) -> std::expected<bool, JsonlError> {
    const std::uint64_t line_no = pos.lines + 1;
    auto torn = [&](const std::string& error) {
      if (pos.torn_warned != pos.offset + 1) {
        log::write(log::Level::Warn, kLogTarget, "dropped a torn last line of a jsonl log",
                   {{"path", text::path_display(path)},
                    {"line", std::to_string(line_no)},
                    {"error", error}});
        pos.torn_warned = pos.offset + 1;
      }
      return false;
    };
    if (!text::is_valid_utf8(line)) {
      if (!terminated) return torn(make_error_code(IoErrc::invalid_utf8).message());
      return std::unexpected(io_error(path, make_error_code(IoErrc::invalid_utf8)));
    }
    if (!text::trim_unicode_whitespace(line).empty()) {
      auto taken = take(line);
      if (!taken) {
        if (!terminated) return torn(taken.error());
        return std::unexpected(
            JsonlError{JsonlError::Deserialize{path, line_no, std::move(taken.error())}});
      }
      if (!*taken) return false;
    } else if (!terminated) {
      return false;  // trailing blanks are taken once their line ends
    }
    pos.offset = end;
    pos.lines = line_no;
    pos.open_line = !terminated;
    return true;
  };

  auto finish = [&]() -> std::expected<void, JsonlError> {
    if (!regular) return {};
    auto seen = bytes_before(fd.get(), pos.offset);
    if (!seen) return std::unexpected(io_error(path, seen.error()));
    pos.seen_end = std::move(*seen);
    return {};
  };

  auto buf = std::make_unique<char[]>(kReadChunk);
  std::string pending;  // the start of a line that continues in the next chunk
  std::uint64_t at = pos.offset;
  if (at > 0 && ::lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0)
    return std::unexpected(io_error(path, platform::last_error()));
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(path, platform::last_error()));
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        at += chunk.size();
        break;
      }
      std::string_view line = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      at += lf + 1;
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto handled = handle(line, at, true);
      pending.clear();
      if (!handled) {
        if (auto kept = finish(); !kept) return kept;
        return std::unexpected(std::move(handled.error()));
      }
      if (!*handled) return finish();
    }
  }
  if (!pending.empty()) {
    auto handled = handle(pending, at, false);
    if (!handled) return std::unexpected(std::move(handled.error()));
  }
  return finish();
}

std::expected<void, JsonlError> rewrite_lines(const std::filesystem::path& target,
                                              const std::filesystem::path& temp, std::size_t count,
                                              const LineAt& line_at) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // A temporary name that is taken belongs to someone else: it is left alone.
  if (fd.get() < 0) return std::unexpected(io_error(temp, platform::last_error()));
  // From here on the temporary file is ours: every failure removes it.
  auto fail = [&](JsonlError error) -> std::expected<void, JsonlError> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  for (std::size_t i = 0; i < count; ++i) {
    auto line = line_at(i);
    if (!line) return fail(JsonlError{JsonlError::Serialize{std::move(line.error())}});
    line->push_back('\n');
    if (auto ec = write_all(fd.get(), *line)) return fail(io_error(temp, ec));
  }
  // Flushed to the disk before the rename, so a crash cannot leave an empty log in its place.
  if (auto ec = platform::sync_fd(fd.get())) return fail(io_error(temp, ec));
  fd.close();
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(io_error(target, platform::last_error()));
  // The new content is in place; flushing the folder makes the rename itself survive a crash.
  (void)platform::sync_dir(target.parent_path());
  return {};
}

std::expected<std::filesystem::path, JsonlError> temp_path(const std::filesystem::path& target) {
  auto uuid = util::uuid_v4_hyphenated();
  if (!uuid) return std::unexpected(io_error(target, uuid.error()));
  auto temp = target;
  temp.replace_extension("jsonl.tmp-" + *uuid);
  return temp;
}

}  // namespace qb::storage::jsonl::detail
