/*
 * Builds archives in memory with libarchive for tests, damages zip headers on purpose and lists
 * what an extraction left on disk. The small factories fill an entry, and make_archive turns a
 * list of them into bytes by opening a writer on a string, writing each header with its data and
 * closing. Setup, header and close results go through check, which turns a libarchive failure into
 * an exception. Paths and link targets are passed on without any checking here, since tests need
 * bad ones.
 */
#include "core/testing/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qb::testing {
namespace {

using Handle = ::archive;

// Lets unique_ptr release the writer on every way out of make_archive, exceptions included.
struct WriteFree {
  void operator()(Handle* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Throws for ARCHIVE_FAILED and ARCHIVE_FATAL, which lie below ARCHIVE_WARN. Warnings pass, so an
// entry that libarchive only complains about is still written. The error text may be null, hence
// the fallback.
void check(Handle* a, int r, std::string_view what) {
  if (r >= ARCHIVE_WARN) return;
  const char* text = archive_error_string(a);
  throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
}

int file_type(ArchiveEntry::Type type) {
  switch (type) {
    case ArchiveEntry::Type::Dir:
      return AE_IFDIR;
    case ArchiveEntry::Type::Symlink:
      return AE_IFLNK;
    case ArchiveEntry::Type::Fifo:
      return AE_IFIFO;
    case ArchiveEntry::Type::CharDevice:
      return AE_IFCHR;
    case ArchiveEntry::Type::File:
    case ArchiveEntry::Type::Hardlink:
      break;
  }
  // A hard link is stored as a regular file; what makes it a link is the target set on the entry
  // in make_archive.
  return AE_IFREG;
}

}  // namespace

ArchiveEntry file(std::string path, std::string content, unsigned mode) {
  return {ArchiveEntry::Type::File, std::move(path), std::move(content), mode};
}
ArchiveEntry dir(std::string path) {
  return {ArchiveEntry::Type::Dir, std::move(path), {}, 0755};
}
ArchiveEntry symlink(std::string path, std::string target) {
  return {ArchiveEntry::Type::Symlink, std::move(path), std::move(target), 0777};
}
ArchiveEntry hardlink(std::string path, std::string target) {
  return {ArchiveEntry::Type::Hardlink, std::move(path), std::move(target), 0644};
}
// For the types that need neither content nor a target, such as Fifo and CharDevice.
ArchiveEntry special(ArchiveEntry::Type type, std::string path) {
  return {type, std::move(path), {}, 0644};
}

// The order of calls matters to libarchive: format, options and filters come before the open, and
// each entry's header comes before its data.
std::string make_archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<Handle, WriteFree> a(archive_write_new());
  const bool zip = format == ArchiveFormat::Zip || format == ArchiveFormat::ZipStored;
  if (zip) {
    check(a.get(), archive_write_set_format_zip(a.get()), "zip format");
    if (format == ArchiveFormat::ZipStored) {
      check(a.get(), archive_write_set_options(a.get(), "zip:compression=store"), "zip store");
    }
  } else {
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar format");
    if (format == ArchiveFormat::TarGz)
      check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip");
  }
  // No padding after the archive's end, so that a cut archive really is cut.
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "block size");
  // Complete only after the close, because the writer holds back data until then.
  std::string out;
  // Every block the writer produces is appended to `out`.
  check(a.get(),
        archive_write_open2(
            a.get(), &out, nullptr,
            [](Handle*, void* data, const void* bytes, std::size_t size) -> la_ssize_t {
              static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), size);
              return static_cast<la_ssize_t>(size);
            },
            nullptr, nullptr),
        "open");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), static_cast<unsigned>(file_type(e.type)));
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed time keeps the entries from differing between runs.
    archive_entry_set_mtime(entry.get(), 1'600'000'000, 0);
    if (e.type == ArchiveEntry::Type::Symlink)
      archive_entry_copy_symlink(entry.get(), e.data.c_str());
    if (e.type == ArchiveEntry::Type::Hardlink)
      archive_entry_copy_hardlink(entry.get(), e.data.c_str());
    if (e.type == ArchiveEntry::Type::CharDevice)
      archive_entry_set_rdev(entry.get(), makedev(1, 3));
    const bool has_data = e.type == ArchiveEntry::Type::File;
    // The size goes into the header, so it must be set before the header is written. Links and
    // special files get 0; a link's `data` is its target, not content.
    archive_entry_set_size(entry.get(), has_data ? static_cast<la_int64_t>(e.data.size()) : 0);
    check(a.get(), archive_write_header(a.get(), entry.get()), "header of " + e.path);
    if (has_data && !e.data.empty()) {
      const auto n = archive_write_data(a.get(), e.data.data(), e.data.size());
      // A short write is treated like an error: passing ARCHIVE_FATAL makes check throw whatever
      // the count was.
      if (n < 0 || static_cast<std::size_t>(n) != e.data.size())
        check(a.get(), ARCHIVE_FATAL, "data");
    }
  }
  // Writes the rest, such as a zip's central directory, and reports a failure that freeing the
  // writer would hide.
  check(a.get(), archive_write_close(a.get()), "close");
  return out;
}

// Finds headers by signature alone, so names and contents should not hold those byte sequences.
// Setting the bit twice changes nothing: a flag byte of 8 becomes 9 and stays 9.
std::string mark_zip_encrypted(std::string zip) {
  // General-purpose flag: 6 bytes into a local header, 8 into a central directory header.
  const std::pair<std::string_view, std::size_t> headers[] = {{"PK\x03\x04", 6}, {"PK\x01\x02", 8}};
  for (const auto& [signature, offset] : headers) {
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      zip[at + offset] = static_cast<char>(zip[at + offset] | 1);
    }
  }
  return zip;
}

// A root that cannot be opened gives an empty list instead of an exception, and a failing step
// ends the walk with the paths found so far.
std::vector<std::string> tree_of(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory follows links, so the second test keeps a link to a folder from being listed as
    // a folder.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(std::move(rel));
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::testing
