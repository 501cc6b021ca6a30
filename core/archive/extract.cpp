/*
 * Unpacks zip and gzip-compressed tar archives into a folder with libarchive, keeping entries
 * within that folder. The file, memory and coroutine forms all end in `extract_with`, which
 * creates the folder, opens a reader and gives it to one Extraction. That object takes entries in
 * archive order, checks and rewrites their paths and passes them to a libarchive disk writer.
 * Paths are judged first as text, then against what is on the disk, and links once more at the
 * end, because later entries can change where a link leads. An error stops at that entry and
 * leaves the earlier ones in place.
 */
#include "core/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs/read.h"
#include "core/platform/error.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::archive {
namespace {

namespace stdfs = std::filesystem;
using errors::ChainError;
using Handle = ::archive;  // a libarchive reader or writer
using Result = std::expected<void, ChainError>;

// How much libarchive reads from the archive file at a time; it puts no limit on entry sizes.
constexpr std::size_t kCopyBlock = 64 * 1024;

// Both characters count on every platform, so "a\..\b" is judged just like "a/../b".
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Matches "C:x" as well as "C:\x", since both name a drive on Windows. "ab:c" does not match.
bool is_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Splits at both separators, keeping empty components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is added too: "a//b" gives "a", "" and
  // "b". The views point into `path` and must not outlive it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Compares whole components, so /data/app holds /data/app/x but not /data/app2; a path equal to
// the root counts as within. No links are resolved here, so both paths must be resolved
// beforehand.
bool is_within(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Call it directly after the failing call: libarchive keeps the error on the handle, and a later
// call may replace it. A null handle or an absent text gives "unknown error".
ChainError archive_cause(Handle* a, std::string context) {
  const char* text = a ? archive_error_string(a) : nullptr;
  const int errno_value = a ? archive_errno(a) : 0;
  // libarchive also uses a negative value for errors that are not system errors; only positive
  // ones become an error code.
  std::error_code code =
      errno_value > 0 ? std::error_code(errno_value, std::system_category()) : std::error_code{};
  return ChainError(text ? text : "unknown error", code).with_context(std::move(context));
}

ChainError os_cause(std::error_code code, const stdfs::path& path, std::string_view verb) {
  return platform::io_error(code).with_context(std::string(verb) + " " + text::path_display(path));
}

struct ReadFree {
  void operator()(Handle* a) const { archive_read_free(a); }
};
// Freeing also closes the disk writer, which is when libarchive applies the folder times and modes
// it has put off.
struct WriteFree {
  void operator()(Handle* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<Handle, ReadFree>;
using Writer = std::unique_ptr<Handle, WriteFree>;

// The entry's text field: its UTF-8 form when libarchive has one, else its stored bytes.
const char* entry_text(const char* utf8, const char* raw) {
  return utf8 != nullptr ? utf8 : raw;
}

// Serves a single run, as `links_` gathers over it. Each entry has two paths: one below `root_`
// for work on the disk and one below `dest_` for error texts, so messages show the folder as the
// caller wrote it.
class Extraction {
 public:
  Extraction(ArchiveKind kind, stdfs::path dest, stdfs::path root)
      : kind_(kind), dest_(std::move(dest)), root_(std::move(root)) {}

  Result run(Handle* reader) {
    writer_.reset(archive_write_disk_new());
    if (!writer_) return std::unexpected(ChainError("out of memory").with_context(start_context()));
    // UNLINK removes an existing file before writing, so the data does not go through an old link
    // to some other file. NODOTDOT has the writer refuse ".." as well, behind the check in
    // `safe_relative_path`.
    int flags = ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (kind_ == ArchiveKind::TarGz) flags |= ARCHIVE_EXTRACT_TIME;
    archive_write_disk_set_options(writer_.get(), flags);

    // Enabling gzip does not demand it: an uncompressed tar also opens, and this test turns it
    // away.
    if (kind_ == ArchiveKind::TarGz && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(ChainError("not gzip data").with_context(entry_context()));
    }
    auto done = entries(reader);
    // Also after a failure: what stays behind holds no link that leads out.
    remove_escaping_links();
    return done;
  }

 private:
  bool zip() const { return kind_ == ArchiveKind::Zip; }
  std::string start_context() const {
    return zip() ? "reading zip archive" : "reading tar archive";
  }
  std::string entry_context() const { return zip() ? "reading zip entry" : "reading tar entry"; }

  Result entries(Handle* reader) {
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(reader, &entry);
      if (r == ARCHIVE_EOF) return {};
      // Warnings lie at ARCHIVE_WARN and above and are let through; only values below it, a failed
      // entry or a fatal error, end the run.
      if (r < ARCHIVE_WARN) return std::unexpected(archive_cause(reader, entry_context()));
      if (auto done = one_entry(reader, entry); !done) return done;
    }
  }

  // An empty success also means "skipped": the next header read passes over data that was not
  // consumed.
  Result one_entry(Handle* reader, archive_entry* entry) {
    // Tested before the name, so an encrypted entry ends the run even if its path would have been
    // skipped.
    if (zip() && archive_entry_is_encrypted(entry)) {
      return std::unexpected(
          ChainError("Password required to decrypt file").with_context(entry_context()));
    }
    const char* name =
        entry_text(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    if (name == nullptr || !text::is_valid_utf8(name)) {
      if (zip()) return {};  // no enclosed name: skipped
      return std::unexpected(
          ChainError("the path is not UTF-8 text").with_context("reading tar entry path"));
    }
    // Skips paths that lead out and also those naming only the destination itself, such as "./".
    const auto rel = safe_relative_path(name);
    if (!rel) return {};

    // Looked at before the type, because a tar hard link can carry the type of a regular file.
    const char* hardlink =
        entry_text(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    const auto type = archive_entry_filetype(entry);
    const std::string_view name_view(name);
    // Some zip entries mark a folder only by a closing backslash while their type says regular
    // file, hence the second test.
    const bool is_dir =
        hardlink == nullptr &&
        (type == AE_IFDIR || (zip() && !name_view.empty() && name_view.back() == '\\'));
    const bool is_link = hardlink == nullptr && type == AE_IFLNK;
    // Devices, pipes and sockets are skipped without an error.
    if (hardlink == nullptr && !is_dir && !is_link && type != AE_IFREG) return {};

    const stdfs::path out = root_ / *rel;
    const stdfs::path shown = dest_ / *rel;
    if (auto parents = make_parents(*rel); !parents) return parents;

    if (is_link) {
      const char* target =
          entry_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
      if (target == nullptr || !link_target_stays_inside(*rel, target)) return {};
      // The temporary copy is needed because `target` may point into the entry's own storage,
      // which this call overwrites.
      archive_entry_copy_symlink(entry, std::string(target).c_str());
      // Recorded before the link is written, so the final check covers it even when a later step
      // fails.
      links_.push_back(out);
    } else if (hardlink != nullptr) {
      // A hard link names its target from the top of the archive, not from the link's own folder.
      // The target's folder is resolved on the disk too, since an earlier link may stand on the
      // way.
      const auto target = safe_relative_path(hardlink);
      if (!target || !inside_on_disk((root_ / *target).parent_path())) return {};
      // Made absolute, because the writer would otherwise look for the target from the process's
      // working directory.
      archive_entry_copy_hardlink(entry, (root_ / *target).c_str());
      // A hard link to a symbolic link can itself be a symbolic link, so it joins the final check.
      links_.push_back(out);
    }

    if (auto clear = check_in_the_way(out, shown, is_dir); !clear) return clear;

    // Drops set-id and sticky bits and write access for group and others, then grants the owner
    // what further work needs: a file of 0444 becomes 0644, and a folder of 0000 becomes 0700. The
    // process's umask still applies.
    const mode_t perm = archive_entry_perm(entry) & 0755;
    archive_entry_set_perm(entry, perm | (is_dir ? 0700 : 0600));
    // Needed for zip folders recognised by their backslash, which still carry the type of a
    // regular file.
    if (is_dir) archive_entry_set_filetype(entry, AE_IFDIR);
    // From here the entry holds the absolute path, and `name` must not be used again.
    archive_entry_copy_pathname(entry, out.c_str());

    const std::string write_context =
        (zip() ? "creating " : "extracting ") + text::path_display(shown);
    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_cause(writer_.get(), write_context));
    }
    if (!is_dir && !is_link && hardlink == nullptr) {
      if (auto copied = copy_data(reader, shown); !copied) return copied;
    }
    // Finishing can report errors that the single writes did not, so its result counts as well.
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) {
      return std::unexpected(
          archive_cause(writer_.get(), "extracting " + text::path_display(shown)));
    }
    return {};
  }

  Result copy_data(Handle* reader, const stdfs::path& shown) {
    const std::string context = "extracting " + text::path_display(shown);
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return std::unexpected(archive_cause(reader, context));
      // The offset is passed on because blocks need not follow each other directly in a sparse
      // file. The block belongs to the reader and is valid only until the next read.
      if (archive_write_data_block(writer_.get(), block, size, offset) < ARCHIVE_WARN) {
        return std::unexpected(archive_cause(writer_.get(), context));
      }
    }
  }

  // Whether `path` resolves on the disk (links followed) to the destination or below it.
  bool inside_on_disk(const stdfs::path& path) const {
    std::error_code ec;
    // Resolves the part that exists and treats the rest as text, so a path not yet created can be
    // judged. On failure the answer is no.
    const auto resolved = stdfs::weakly_canonical(path, ec);
    return !ec && is_within(root_, resolved);
  }

  // Creates the folders above the entry one by one, without following a link that leads out.
  Result make_parents(const stdfs::path& rel) {
    stdfs::path at = root_;
    stdfs::path shown = dest_;
    // Stops before the last component: for "a/b/c.txt" it handles "a" and "a/b". `rel` must not be
    // empty, which `safe_relative_path` ensures.
    for (auto it = rel.begin(); std::next(it) != rel.end(); ++it) {
      at /= *it;
      shown /= *it;
      std::error_code ec;
      // Looks at the link itself, not at what it points to, so that the test further down can see
      // it.
      const auto status = stdfs::symlink_status(at, ec);
      if (status.type() == stdfs::file_type::not_found) {
        // EEXIST is accepted, as the folder may have appeared since the status was read.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
          return std::unexpected(
              os_cause(std::error_code(errno, std::system_category()), shown, "creating"));
        }
        continue;
      }
      // A link that stays inside may be used as a folder; it then has to pass the directory test
      // below, which follows it.
      if (status.type() == stdfs::file_type::symlink && !inside_on_disk(at)) {
        return std::unexpected(os_cause(
            std::make_error_code(std::errc::too_many_symbolic_link_levels), shown, "creating"));
      }
      if (!stdfs::is_directory(at, ec)) {
        return std::unexpected(
            os_cause(std::make_error_code(std::errc::not_a_directory), shown, "creating"));
      }
    }
    return {};
  }

  // A folder stands where a file goes, or something other than a folder where a folder goes.
  Result check_in_the_way(const stdfs::path& out, const stdfs::path& shown, bool is_dir) const {
    std::error_code ec;
    const auto status = stdfs::symlink_status(out, ec);
    if (status.type() == stdfs::file_type::not_found) return {};
    const bool dir_there = status.type() == stdfs::file_type::directory;
    // A folder may meet a folder, and a file may meet a file or link, which the writer replaces.
    // Links are not followed, so a folder entry that meets a link to a folder is refused.
    if (dir_there == is_dir) return {};
    const auto code =
        std::make_error_code(dir_there ? std::errc::is_a_directory : std::errc::file_exists);
    return std::unexpected(os_cause(code, shown, zip() ? "creating" : "extracting"));
  }

  // A link may lead out through links made after it (a -> "b/..", then b -> "."): every link of
  // the archive is resolved on the disk once all are in, and removed when it leads out.
  void remove_escaping_links() const {
    for (const auto& link : links_) {
      std::error_code ec;
      // Passes over links that were never written or were since replaced by something else.
      if (!stdfs::is_symlink(stdfs::symlink_status(link, ec))) continue;
      const auto target = stdfs::read_symlink(link, ec);
      // A relative target is resolved from the link's own folder; an absolute one replaces the
      // left side of the join. Removing takes the link away, not what it points to.
      if (ec || !inside_on_disk(link.parent_path() / target)) stdfs::remove(link, ec);
    }
  }

  ArchiveKind kind_;
  stdfs::path dest_;
  // Must be canonical, as `is_within` compares it with resolved paths.
  stdfs::path root_;
  Writer writer_;
  std::vector<stdfs::path> links_;
};

// A zip archive without entries: nothing but the end-of-central-directory record (and its
// comment). The zip reader does not recognise one as a zip archive.
bool is_empty_zip(std::string_view bytes) {
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord || !bytes.starts_with("PK\x05\x06")) return false;
  // Reads two bytes, low byte first: 05 00 gives 5.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  // Both entry counts must be zero and the comment must end exactly at the end of the data: a
  // 5-byte comment needs 27 bytes in all.
  return u16(8) == 0 && u16(10) == 0 && kEndRecord + u16(20) == bytes.size();
}

// The file's bytes when it is small enough to be an empty zip archive; otherwise nothing.
std::string small_file_head(const stdfs::path& file) {
  std::error_code ec;
  const auto size = stdfs::file_size(file, ec);
  // The record's 22 bytes plus the longest comment a 16-bit length allows make 65557 bytes. A
  // larger file is not read into memory.
  if (ec || size > 22 + 0xFFFF) return {};
  auto text = fs::read_file(file);
  return text ? std::move(*text) : std::string();
}

// Creates the destination and opens the reader with `open`, then extracts. `whole_if_small`
// gives the archive's bytes when they may be an empty zip archive.
template <class Open, class Small>
Result extract_with(ArchiveKind kind, const stdfs::path& dest, Open open, Small whole_if_small) {
  std::error_code ec;
  stdfs::create_directories(dest, ec);
  if (ec) return std::unexpected(os_cause(ec, dest, "creating"));
  // Comes after the creation because canonical needs an existing path.
  auto root = stdfs::canonical(dest, ec);
  if (ec) return std::unexpected(os_cause(ec, dest, "creating"));

  const bool zip = kind == ArchiveKind::Zip;
  Reader reader(archive_read_new());
  if (!reader) {
    return std::unexpected(ChainError("out of memory")
                               .with_context(zip ? "reading zip archive" : "reading tar archive"));
  }
  // Only the requested format is enabled, so an archive of the other kind is not unpacked by
  // accident. The zip reader has to seek, which opening by file name or from memory supports.
  if (zip) {
    archive_read_support_format_zip_seekable(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  if (open(reader.get()) != ARCHIVE_OK) {
    // The bytes are fetched only after a failed open, so an ordinary archive is not read twice. An
    // empty zip archive succeeds and leaves just the created folder.
    if (zip && is_empty_zip(whole_if_small())) return {};
    return std::unexpected(
        archive_cause(reader.get(), zip ? "reading zip archive" : "reading tar entry"));
  }
  return Extraction(kind, dest, std::move(root)).run(reader.get());
}

}  // namespace

// Drops empty and "." parts, so "a/./b//c" gives a/b/c. Any ".." is refused, even in "a/../b",
// which would stay inside. A NUL is refused because C functions would cut the path there.
std::optional<stdfs::path> safe_relative_path(std::string_view entry_path) {
  if (entry_path.empty() || is_separator(entry_path.front()) || is_drive_prefix(entry_path) ||
      entry_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  stdfs::path out;
  for (const auto part : components(entry_path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= stdfs::path(std::string(part));
  }
  // Paths such as "." or "./" leave no component, and callers rely on a result having at least
  // one.
  if (out.empty()) return std::nullopt;
  return out;
}

// Follows the target as text, counting depth: for the link "a/b/l" the depth starts at 2, so
// "../../x" goes 1, 0, 1 and passes, while "../../../x" fails at its third step. Links on the way
// are not seen, which is why the disk is checked again later.
bool link_target_stays_inside(const stdfs::path& link, std::string_view target) {
  if (target.empty() || is_separator(target.front()) || is_drive_prefix(target) ||
      target.find('\0') != std::string_view::npos) {
    return false;
  }
  // Depth of the link's folder below the destination.
  std::size_t depth = 0;
  for (auto it = link.begin(); it != link.end(); ++it) ++depth;
  // The last component is the link itself, so it does not count towards its folder's depth.
  depth = depth == 0 ? 0 : depth - 1;
  for (const auto part : components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

std::expected<void, ChainError> extract_file_blocking(const stdfs::path& archive_file,
                                                      ArchiveKind kind, const stdfs::path& dest) {
  return extract_with(
      kind, dest,
      [&](Handle* a) { return archive_read_open_filename(a, archive_file.c_str(), kCopyBlock); },
      [&] { return small_file_head(archive_file); });
}

std::expected<void, ChainError> extract_memory_blocking(std::string_view bytes, ArchiveKind kind,
                                                        const stdfs::path& dest) {
  // libarchive reads straight from `bytes`, so the caller must keep them unchanged until this
  // returns.
  return extract_with(
      kind, dest,
      [&](Handle* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); },
      [&] { return bytes.size() <= 22 + 0xFFFF ? std::string(bytes) : std::string(); });
}

boost::asio::awaitable<std::expected<void, ChainError>> extract(stdfs::path archive_file,
                                                                stdfs::path dest,
                                                                ArchiveKind kind) {
  // Takes over both paths, so the job needs nothing from this coroutine while it runs.
  ExtractionJob job = [archive_file = std::move(archive_file), dest = std::move(dest), kind] {
    return extract_file_blocking(archive_file, kind, dest);
  };
  auto done = co_await run_extraction_job(std::move(job));
  co_return done;
}

boost::asio::awaitable<std::expected<void, ChainError>> run_extraction_job(ExtractionJob job) {
  // Exceptions leaving the job, for example from the filesystem library or a failed allocation,
  // become an ordinary error, so callers have one way to handle failure.
  try {
    auto done = co_await rt::spawn_blocking(std::move(job));
    co_return done;
  } catch (const std::exception& e) {
    co_return std::unexpected(ChainError(e.what()).with_context("joining archive extractor"));
  }
}

}  // namespace qb::archive
