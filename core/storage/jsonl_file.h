#pragma once
// The file work under the JSONL logs, independent of the record type: one record per line, each
// line compact JSON followed by one line feed. jsonl.h puts the typed operations on top.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/jsonl_error.h"

namespace qb::storage::jsonl::detail {

// Creates the parent folder of `path` with its missing ancestors, private as
// fs::create_private_dirs makes them (Io naming the folder).
std::expected<void, JsonlError> create_parent(const std::filesystem::path& path);

// Appends `line` (without its line feed) and one line feed in a single write. When the file does
// not end in a line feed, its unterminated last line is first either ended with a line feed
// (`is_record` accepts it) or, being torn by an interrupted append, truncated away. A failed
// write truncates the file back to its length before the write.
std::expected<void, JsonlError> append_line(const std::filesystem::path& path, std::string line,
                                            const std::function<bool(std::string_view)>& is_record);

// Reads the file line by line and hands every non-blank line to `parse`, which returns the
// reader's error for a line it cannot read. A missing file has no lines. The first failing line
// ends the read with Deserialize, except an unterminated last line that fails (a torn append):
// that line is dropped with a warning.
using ParseLine = std::function<std::optional<std::string>(std::string_view line)>;
std::expected<void, JsonlError> read_lines(const std::filesystem::path& path,
                                           const ParseLine& parse);

// Where a reader of a growing log stands: the bytes and lines taken so far, whether the last line
// taken still lacks its line feed, and what identifies the file read (device, inode and the bytes
// just before the offset), so that a replaced or rewritten file is noticed.
struct TailPosition {
  std::uint64_t offset = 0;
  std::uint64_t lines = 0;  // blank lines included, as line numbers count them
  bool open_line = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string seen_end;           // up to kTailCheckBytes bytes just before `offset`
  std::uint64_t torn_warned = 0;  // offset + 1 of the torn last line already warned about

  bool started() const { return offset > 0 || lines > 0; }
};
inline constexpr std::size_t kTailCheckBytes = 256;

// What the reader of one line decides: take it (true), stop before it and keep it for a later
// read (false), or refuse it as unreadable (the reader's error).
using TakeLine = std::function<std::expected<bool, std::string>(std::string_view line)>;

// Reads the lines added since `pos` and moves `pos` past each line that `take` takes; blank lines
// are taken without asking. When the file is not the one `pos` was taken from (another file, a
// shorter one, or other bytes before the offset), `restart` is called and the file is read from
// its start; a missing file has no lines (restarting when lines were taken). A terminated line
// that is not valid UTF-8 or that `take` refuses ends the read with its error and line number,
// `pos` standing before it. An unterminated last line that cannot be taken (torn, or still being
// written) is left for a later read, with one warning per position.
std::expected<void, JsonlError> read_tail(const std::filesystem::path& path, TailPosition& pos,
                                          const std::function<void()>& restart,
                                          const TakeLine& take);

// Writes the lines given by `line_at(0..count-1)` (each the record's JSON, or the writer's
// error) to the new file `temp`, flushes it, renames it onto `target` and flushes the folder.
// On failure the target is unchanged and `temp` is removed, unless it existed before the call
// (then it is someone else's and the call fails without touching it).
using LineAt = std::function<std::expected<std::string, std::string>(std::size_t index)>;
std::expected<void, JsonlError> rewrite_lines(const std::filesystem::path& target,
                                              const std::filesystem::path& temp, std::size_t count,
                                              const LineAt& line_at);

// The temporary sibling of a replace: the target with its extension replaced by
// "jsonl.tmp-<random version-4 UUID>". Fails as an I/O error on the target when the secure
// random source does.
std::expected<std::filesystem::path, JsonlError> temp_path(const std::filesystem::path& target);

}  // namespace qb::storage::jsonl::detail
