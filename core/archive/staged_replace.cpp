/*
 * Puts a finished folder in the place of another by renaming, and can go back if that fails. The
 * present folder first moves to a hidden, uniquely named sibling, then the staged one takes its
 * name; after that the backup is deleted, or moved back if the second rename failed. Errors carry
 * a context and a system cause, which chained() joins into one text.
 */
#include "core/archive/staged_replace.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::archive {

namespace fs = std::filesystem;

namespace {

// The path without trailing separators (a root keeps its own).
fs::path without_trailing_separators(const fs::path& path) {
  // The filename of "a/b/" is empty and its parent is "a/b", so with the separator left on, a
  // sibling would land inside the folder.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string show(const fs::path& p) {
  return text::path_display(p);
}

}  // namespace

std::string StagingError::chained() const {
  if (!cause) return context;
  return context + ": " + platform::os_error_text(cause);
}

std::expected<fs::path, StagingError> suffixed_sibling_path(const fs::path& path,
                                                            std::string_view suffix) {
  const fs::path p = without_trailing_separators(path);
  // Refuses "" and "/". A bare name such as "tool" passes and gets a sibling relative to the
  // current directory.
  if (p.empty() || !p.has_relative_path())
    return std::unexpected(StagingError{fmt::format("{} has no parent directory", show(path)), {}});
  const std::string file = p.filename().native();
  const bool plain = !file.empty() && file != "." && file != ".." && text::is_valid_utf8(file);
  const std::string name = plain ? file : "download";
  auto uuid = util::uuid_v4_hyphenated();
  if (!uuid)
    return std::unexpected(StagingError{std::string(platform::kRandomBytesFailed), uuid.error()});
  // For "/p/tool" and "backup" this gives "/p/.tool.backup.<uuid>"; is_staging_sibling relies on
  // the leading dot.
  return p.parent_path() / fmt::format(".{}.{}.{}", name, suffix, *uuid);
}

std::expected<void, StagingError> replace_dir_with_backup(const fs::path& staged,
                                                          const fs::path& target) {
  // Named before anything moves, so a failure here leaves both folders untouched.
  auto backup = suffixed_sibling_path(target, "backup");
  if (!backup) return std::unexpected(backup.error());

  std::error_code ec;
  const auto status = fs::status(target, ec);
  const bool had_target = !ec && status.type() != fs::file_type::not_found;
  if (had_target) {
    // The old folder has to make way first, because a rename onto a folder that is not empty
    // fails.
    fs::rename(target, *backup, ec);
    if (ec)
      return std::unexpected(StagingError{
          fmt::format("moving current {} to backup {}", show(target), show(*backup)), ec});
  }

  std::error_code move_ec;
  fs::rename(staged, target, move_ec);
  if (!move_ec) {
    if (had_target) {
      std::error_code rm_ec;
      fs::remove_all(*backup, rm_ec);
      // Only logged, since the new folder is already in place.
      if (rm_ec)
        log::write(log::Level::Warn, "common::archive",
                   "installed replacement but could not remove plugin backup",
                   {{"path", show(*backup)}, {"error", platform::os_error_text(rm_ec)}});
    }
    return {};
  }
  const std::string moving = fmt::format("moving {} to {}", show(staged), show(target));
  if (!had_target) return std::unexpected(StagingError{moving, move_ec});

  std::error_code restore_ec;
  // The staged folder did not move, so the name is free for the backup.
  fs::rename(*backup, target, restore_ec);
  if (!restore_ec) return std::unexpected(StagingError{moving, move_ec});
  // Here the old folder is still under the backup name, so the message gives that path along with
  // both errors.
  return std::unexpected(
      StagingError{fmt::format("install failed ({}); restoring backup {} to {}",
                               platform::os_error_text(move_ec), show(*backup), show(target)),
                   restore_ec});
}

// Looks at the leading dot alone, so any hidden name matches.
bool is_staging_sibling(const fs::path& entry) {
  const std::string name = without_trailing_separators(entry).filename().native();
  return name.starts_with('.');
}

}  // namespace qb::archive
