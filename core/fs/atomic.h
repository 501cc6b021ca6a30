#pragma once

// Durable whole-file replacement and folder reset.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors/error.h"

namespace qb::fs {

// An error of a file step: which step failed on which path ("replace /x/settings.json"), and the
// operating system's error as its cause.
struct ContextError {
  enum class Kind {
    Step,     // a step before the new content was complete (create, write, flush, resolve...)
    Replace,  // the rename of the finished temporary file onto the target
  };

  std::string context;
  std::error_code cause;
  Kind step = Kind::Step;

  Kind kind() const { return step; }
  // The context alone.
  const std::string& message() const { return context; }
  // The context, ": " and the cause's text.
  std::string chained() const;
};
static_assert(errors::Error<ContextError>);

// Writes `bytes` to `target` through a uniquely named temporary sibling
// (".quillbay-write-<pid>-<12 random>"): create-new, write, fsync, rename onto the target, fsync
// of the folder. A reader sees the old or the new content, never a mix. On failure the temporary
// file is removed and the target keeps its old content. Missing folders above the target are
// made private (fs::create_private_dirs).
//
// `mode` is the most the file's permission bits may allow. An existing regular file keeps its
// own bits masked by `mode` (all of them when `mode` is unset), so a user's "chmod 600" outlives
// the rewrite; a new file gets exactly `mode`, or 0644 less the umask when it is unset. Use 0600
// for files that hold secrets. The file is never more open than its final mode, not even while
// it is written.
//
// A symbolic link at `target` is replaced by the new regular file: right for the program's own
// files. For a user's file that may be a link, use write_atomic_through_link.
std::expected<void, ContextError> write_atomic(const std::filesystem::path& target,
                                               std::string bytes,
                                               std::optional<mode_t> mode = std::nullopt);

// write_atomic on the file that `target` finally names when it is a symbolic link (followed
// through chains of links, a relative link read against the link's own folder): the temporary
// file is made beside that file and renamed onto it, so the link and its target stay in place
// and the target gets the new content. Meant for the user's own files that we edit (agents'
// configuration files, which dotfile managers often link). Without a link it is write_atomic.
// Fails with "resolve <target>" and ELOOP on a loop or more than 40 links.
std::expected<void, ContextError> write_atomic_through_link(
    const std::filesystem::path& target, std::string bytes,
    std::optional<mode_t> mode = std::nullopt);

// The file `path` finally names: `path` itself unless it is a symbolic link, else the end of its
// chain of links (which may not exist). Errors as write_atomic_through_link.
std::expected<std::filesystem::path, ContextError> resolve_link_chain(
    const std::filesystem::path& path);

// The temporary file name used by `write_atomic` (exposed for tests); fails when the secure
// random source does.
std::expected<std::string, std::error_code> temp_file_name();

// The writer's process id in a temporary file name of `write_atomic`
// (".quillbay-write-<pid>-<12 characters>"); none for any other name.
std::optional<std::uint32_t> temp_file_writer(std::string_view name);

// Removes from `dir` (not below it) the temporary files that `write_atomic` leaves behind when
// its process dies between creating and renaming them (a crash, kill -9): those whose writer is
// gone, and those older than `stale_after` whoever holds their number now (a write takes far
// less; the number may since belong to another process). They may hold a secret the target was
// to receive. Only regular files and links of that name are removed, never what they point to.
// Returns how many were removed; a folder that cannot be read removes nothing.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir,
                                    std::chrono::seconds stale_after = std::chrono::minutes(10));

// Removes `dir` with everything inside it (when anything stands there) and creates it anew,
// with any missing ancestors, as fs::create_private_dirs does.
std::expected<void, ContextError> recreate_dir(const std::filesystem::path& dir);

}  // namespace qb::fs
