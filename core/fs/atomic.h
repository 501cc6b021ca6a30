#pragma once

// Durable whole-file replacement and folder reset.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qb::fs {

// An error of a file step: which step failed on which path ("replace /x/settings.json"), and the
// operating system's error as its cause.
struct ContextError {
  std::string context;
  std::error_code cause;

  // The context alone.
  const std::string& display() const { return context; }
  // The context, ": " and the cause's text.
  std::string chained() const;
};

// Writes `bytes` to `target` through a uniquely named temporary sibling
// (".quillbay-write-<pid>-<12 random>"): create-new, write, fsync, rename onto the target, fsync
// of the folder. A reader sees the old or the new content, never a mix. On failure the temporary
// file is removed and the target keeps its old content. `mode` sets the permission bits of the
// new file (default 0644 less the umask); use 0600 for files that hold secrets.
std::expected<void, ContextError> write_atomic(const std::filesystem::path& target,
                                               std::string bytes,
                                               std::optional<mode_t> mode = std::nullopt);

// The temporary file name used by `write_atomic` (exposed for tests).
std::string temp_file_name();

// Removes `dir` with everything inside it (when anything stands there) and creates it anew,
// with any missing ancestors.
std::expected<void, ContextError> recreate_dir(const std::filesystem::path& dir);

}  // namespace qb::fs
