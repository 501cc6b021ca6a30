#pragma once

// Archives made at test time with libarchive's writer, hostile ones included: entries may carry
// any stored path, links to anywhere and special file types.
//
//   auto zip = testing::make_archive(testing::ArchiveFormat::Zip,
//                                    {testing::file("../evil.txt", "x"), testing::dir("d/")});

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::testing {

enum class ArchiveFormat {
  Zip,        // deflated entries
  ZipStored,  // stored entries
  TarGz,      // POSIX (pax) tar, gzip-compressed
  Tar,        // the same, uncompressed
};

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  Type type = Type::File;
  std::string path;  // stored as given
  std::string data;  // File: the content; Symlink, Hardlink: the target
  unsigned mode = 0644;
};

ArchiveEntry file(std::string path, std::string content, unsigned mode = 0644);
ArchiveEntry dir(std::string path);
ArchiveEntry symlink(std::string path, std::string target);
ArchiveEntry hardlink(std::string path, std::string target);
ArchiveEntry special(ArchiveEntry::Type type, std::string path);

// The archive's bytes; throws when libarchive refuses an entry.
std::string make_archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

// Marks every entry of a zip archive as encrypted (the flag bit in its local and central
// headers), without encrypting anything.
std::string mark_zip_encrypted(std::string zip);

// Every path below `root` (links not followed), relative to it, sorted; folders end in "/".
std::vector<std::string> tree_of(const std::filesystem::path& root);

}  // namespace qb::testing
