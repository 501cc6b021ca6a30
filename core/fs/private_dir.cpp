/*
 * Makes a folder path one component at a time, from the root down, so that each folder made gets
 * the private mode. Each prefix is looked up first with entry_at, and mkdir runs for those found
 * missing.
 */
#include "core/fs/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/platform/error.h"

namespace qb::fs {
namespace {

enum class Entry { Folder, Other, Missing };

// stat follows links, so a link to a folder is Folder and a link to nothing is Missing.
std::expected<Entry, std::error_code> entry_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
  if (errno == ENOENT) return Entry::Missing;
  return std::unexpected(platform::last_error());
}

}  // namespace

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // An error here is not returned but left to the walk below.
  if (auto whole = entry_at(dir); whole && *whole == Entry::Folder) return {};

  std::filesystem::path prefix;
  for (const std::filesystem::path& part : dir) {
    prefix /= part;
    if (part.empty()) continue;  // the empty last component of a trailing separator
    auto entry = entry_at(prefix);
    if (!entry) return std::unexpected(entry.error());
    if (*entry == Entry::Folder) continue;
    if (*entry == Entry::Other)
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (::mkdir(prefix.c_str(), kPrivateDirMode) == 0) continue;
    // Taken at once, before another call can change errno.
    const std::error_code made = platform::last_error();
    if (made.value() != EEXIST) return std::unexpected(made);
    // Someone else created it between the look and the mkdir, or a link to nothing stands there.
    auto again = entry_at(prefix);
    if (!again) return std::unexpected(again.error());
    if (*again == Entry::Folder) continue;
    if (*again == Entry::Other)
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    // Still missing after EEXIST means a dangling link, so mkdir's own error is reported.
    return std::unexpected(made);
  }
  return {};
}

}  // namespace qb::fs
