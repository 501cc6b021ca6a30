#pragma once

// Unpacking a zip archive or a gzip-compressed tar archive into a folder, with libarchive.
//
// The caller names the format; bytes of another format fail in the chosen reader. Every entry's
// stored path goes through safe_relative_path, and only these entries are written:
//   - folders and regular files whose path passes;
//   - symbolic links whose target is a relative path that stays inside the destination when it
//     is resolved from the link's folder;
//   - hard links to an entry inside the destination.
// Everything else is skipped without an error: paths that are absolute, carry a drive or UNC
// prefix or hold a ".." component, links that lead out, device files, FIFOs and sockets.
// Nothing is ever written through a link that leads out of the destination: the folders above
// each entry are checked on the disk before it is written, and once the extraction ends (also by a
// failure), a link whose resolution on the disk leaves the destination (through other links of the
// archive) is removed again.
//
// Files keep their permission bits, without set-user-id, set-group-id, sticky and group or other
// write bits, and always readable and writable by their owner; ownership and extended
// attributes are not restored. Tar entries keep their modification times; zip entries do not.
//
// Failures stop the extraction at once and leave what was written so far: extract into a folder
// of its own (see download_and_extract) when a failure must leave nothing behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/errors/chain.h"

namespace qb::archive {

enum class ArchiveKind : std::uint8_t { Zip, TarGz };

// The path of an archive entry as a path relative to the destination, or nothing when it may not
// be written. "/" and "\" both separate components; "." and empty components are dropped; a
// leading separator (root or UNC), a drive prefix ("C:", "C:x"), a ".." anywhere (also where it
// would stay inside, as in a/../b) or a NUL byte refuse the whole path, and so does a path of
// nothing but "." components.
std::optional<std::filesystem::path> safe_relative_path(std::string_view entry_path);

// Whether a symbolic link stored at `link` (a path safe_relative_path gave) with the target text
// `target` points inside the destination when its target is taken lexically from the link's
// folder: a relative target whose ".." components never climb above the destination.
bool link_target_stays_inside(const std::filesystem::path& link, std::string_view target);

// Unpacks the archive file at `archive_file` into `dest`, creating `dest` and its missing
// parents. Blocking: run it on the blocking pool. Error contexts, each over the reader's or the
// operating system's cause:
//   "creating <dest>"                   the destination cannot be made
//   "reading zip archive"               the bytes are no zip archive (zip)
//   "reading zip entry"                 a damaged or encrypted entry (zip)
//   "reading tar archive"               the reader cannot start (tar)
//   "reading tar entry"                 not gzip data, damaged data, a bad header (tar)
//   "reading tar entry path"            an entry's path is not UTF-8 text (tar)
//   "creating <path>"                   a folder above an entry, or a zip entry, cannot be made
//   "extracting <path>"                 an entry's content cannot be written or read
std::expected<void, errors::ChainError> extract_file_blocking(
    const std::filesystem::path& archive_file, ArchiveKind kind, const std::filesystem::path& dest);

// The same for archive bytes in memory.
std::expected<void, errors::ChainError> extract_memory_blocking(std::string_view bytes,
                                                                ArchiveKind kind,
                                                                const std::filesystem::path& dest);

// extract_file_blocking on the runtime's blocking pool. When the job fails abnormally, the
// error is "joining archive extractor" over its cause. A waiting task that is dropped leaves the
// job to run to its end.
boost::asio::awaitable<std::expected<void, errors::ChainError>> extract(
    std::filesystem::path archive_file, std::filesystem::path dest, ArchiveKind kind);

// An extraction and whatever goes with it (staging, swapping in), as one job of the blocking
// pool: run_extraction_job runs it there and fails with "joining archive extractor" over the
// cause when the job fails abnormally. A waiting task that is dropped leaves the job to run to
// its end.
using ExtractionJob = std::function<std::expected<void, errors::ChainError>()>;
boost::asio::awaitable<std::expected<void, errors::ChainError>> run_extraction_job(
    ExtractionJob job);

}  // namespace qb::archive
