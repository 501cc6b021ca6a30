#pragma once

// Staged replacement of a whole folder tree: the new tree is built in a uniquely named sibling of
// its final place and then swapped in, keeping the previous tree under a backup sibling until the
// new one is in place. Every sibling is named ".<name>.<suffix>.<uuid>", so a sibling is a hidden
// entry of the parent folder and a rename within one folder moves it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors/error.h"

namespace qb::archive {

// A failed staging step: the step's message and, when a file-system call failed, its error.
struct StagingError {
  std::string context;
  std::error_code cause;

  // The context alone.
  const std::string& message() const { return context; }
  // The context, then ": " and the cause's text when there is a cause.
  std::string chained() const;
};
static_assert(errors::Error<StagingError>);

// parent/".<name>.<suffix>.<uuid>" for a path parent/name, a fresh version-4 UUID on every call.
// <name> is "download" when the final component is not a plain name or not valid UTF-8. Fails
// with "<path> has no parent directory" for an empty path or a root, and with "failed to
// generate random bytes" (the OS error as its cause) when the secure random source fails.
// Nothing is created.
std::expected<std::filesystem::path, StagingError> suffixed_sibling_path(
    const std::filesystem::path& path, std::string_view suffix);

// Moves `staged` to `target`. An existing target is first renamed to a "backup" sibling, put
// back when the new tree cannot be moved in, and removed afterwards (a failed removal is logged
// and leaves the backup beside the target). `staged` is never deleted; after a failure it is the
// caller's to remove.
std::expected<void, StagingError> replace_dir_with_backup(const std::filesystem::path& staged,
                                                          const std::filesystem::path& target);

// Whether a folder entry is a staging or backup sibling (or any other hidden entry). Scans for
// installed items skip these.
bool is_staging_sibling(const std::filesystem::path& entry);

}  // namespace qb::archive
