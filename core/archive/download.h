#pragma once

// Fetching one URL over HTTP(S), on the runtime through the HTTP client: a small document into
// memory, or an archive into a file, and an archive unpacked into a folder that replaces the old
// one only once it is complete.
//
// Every download sends the program's User-Agent ("Quillbay/<version>"), has connect and read
// time-outs and a size cap, follows at most 10 redirects and none from https to plain http, and
// treats a status of 400 to 599 as a failure. A file download goes to a temporary sibling of its
// target (never executable, never run) and is renamed onto the target only when it is complete and,
// when a SHA-256 digest is pinned, its digest matches; otherwise the temporary file is removed.
//
// Error texts: "downloading <url>" over the client's error when the request cannot be sent, no
// answer comes or the status is 400-599; "reading <url>" when the body breaks off, stalls or
// grows past the cap; "checksum mismatch for <name>: expected <pinned>, got <digest>" (name: the
// URL's last path segment). URLs appear without user information, query or fragment.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/archive/extract.h"
#include "core/errors/chain.h"
#include "core/http/client.h"

namespace qb::archive {

// Bytes of the body received so far, and the length the server declared when it declared one.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
using ProgressFn = std::function<void(const DownloadProgress&)>;

struct DownloadOptions {
  // Time-outs and the size cap. The cap defaults to 1 GiB; in-memory documents want less.
  http::Limits limits{.connect = std::chrono::seconds(30),
                      .read = std::chrono::seconds(60),
                      .total = std::nullopt,
                      .max_body = std::uint64_t{1} << 30};
  // Trust the certificates of this PEM file instead of the system's.
  std::optional<std::filesystem::path> ca_file{};
  // The expected SHA-256 digest of the body, 64 lower-case hexadecimal digits; compared as text.
  std::optional<std::string> sha256{};
  // Called on the runtime thread after each piece of a file download is written.
  ProgressFn progress{};
};

// The whole body in memory.
boost::asio::awaitable<std::expected<std::string, errors::ChainError>> download(
    std::string url, DownloadOptions options = {});

// The body written to `file` (its folder is created when missing; an existing file is replaced).
boost::asio::awaitable<std::expected<void, errors::ChainError>> download_file(
    std::string url, std::filesystem::path file, DownloadOptions options = {});

// What becomes the new folder, and what it must hold.
struct Unpack {
  // The whole unpacked tree, or the content of the one folder at its top (release archives and
  // source snapshots hold everything under "<name>-<version>/").
  bool unwrap_top_folder = false;
  // A path (relative to the new folder) that must exist in it, or nothing is swapped in.
  std::optional<std::filesystem::path> required{};
  // Called on the runtime thread once the archive is downloaded (and matched its pinned digest),
  // before anything is unpacked; its error ends the call with nothing unpacked.
  std::function<std::expected<void, errors::ChainError>()> before_unpack{};
};

// Downloads the archive next to `dest`, unpacks it into a staging folder beside `dest` and swaps
// the result in for `dest` (archive::replace_dir_with_backup), so `dest` is either the old
// folder or the complete new one. The downloaded file and the staging folder are removed in any
// case. Errors as download_file, extract_file_blocking and the staging steps, and "archive
// <name> does not hold exactly one top-level folder" or "archive <name> has no <required>"
// (name: the URL's last path segment).
boost::asio::awaitable<std::expected<void, errors::ChainError>> download_and_extract(
    std::string url, std::filesystem::path dest, ArchiveKind kind, DownloadOptions options = {},
    Unpack unpack = {});

// The last path segment of a URL (without query or fragment): the name of the file it serves.
std::string url_file_name(std::string_view url);

}  // namespace qb::archive
