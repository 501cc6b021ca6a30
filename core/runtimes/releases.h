#pragma once

// The releases of the managed runtimes: the newest long-term-support Node.js build from the
// Node.js release index and its SHA-256 digest from the release's SHASUMS256.txt, and the latest
// stable Portable Git of the Git for Windows releases on GitHub.
//
// On this platform the managed Node.js is the linux-x64 tar.gz build; the Windows zip build is
// kept as a platform value of its own. Git is the system's git here: the Git for Windows release
// is only read from a release record that a caller has fetched, never downloaded.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/archive/download.h"
#include "core/archive/extract.h"
#include "core/errors/chain.h"
#include "core/json/json.h"

namespace qb::runtimes {

// Major, minor and patch, ordered in that order.
struct VersionKey {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionKey&) const = default;
};

// The version in a text such as "v8.17.0", "git version 2.47.1.windows.1" or "9": white space
// trimmed, every leading lower-case "v" removed, then the runs of ASCII digits read as numbers
// (a run too large for 64 bits is skipped): the first is major, the next minor and patch (0 when
// missing). Nothing when there is no number at all.
std::optional<VersionKey> parse_version(std::string_view text);

// One release of the Node.js release index (index.json).
struct NodeIndexEntry {
  std::string version;             // as published: "v22.12.0"
  json::Json lts;                  // false, null (also when missing) or the LTS code name
  std::vector<std::string> files;  // build tokens: "linux-x64", "win-x64-zip", ...

  // An LTS release: "lts" is neither null nor false.
  bool is_lts() const;
};

// The index: a JSON array of entries, nothing but white space after it; keys of an entry other
// than the three are ignored, a key given twice is refused. Fails with "parsing Node.js index"
// over the reader's error.
std::expected<std::vector<NodeIndexEntry>, errors::ChainError> read_node_index(
    std::string_view text);

// Among the LTS entries whose files list `token` exactly, the one with the greatest version (an
// unreadable version counts as 0.0.0; of equal versions the later entry wins). Nothing when no
// entry qualifies.
std::optional<NodeIndexEntry> select_node_lts(const std::vector<NodeIndexEntry>& entries,
                                              std::string_view token);

// A distribution platform of the Node.js releases.
struct NodePlatform {
  std::string_view files_key;  // the token looked for in an entry's files
  std::string_view name;       // the platform part of the archive's name
  std::string_view extension;
  archive::ArchiveKind kind;

  static const NodePlatform kLinuxX64;    // "linux-x64", node-<v>-linux-x64.tar.gz
  static const NodePlatform kWindowsX64;  // "win-x64-zip", node-<v>-win-x64.zip
  // The platform of this build.
  static const NodePlatform& current();
};

// Where Node.js releases come from.
struct NodeDistSource {
  std::string index_url;  // the release index
  std::string dist_url;   // one folder per release below it

  // https://nodejs.org/dist/index.json and https://nodejs.org/dist.
  static NodeDistSource defaults();
};

// A resolved Node.js build.
struct NodeArchive {
  std::string version;        // the index entry's version, unchanged
  std::string file_name;      // node-<version>-<platform name>.<extension>
  std::string url;            // <dist>/<version>/<file name>
  std::string checksums_url;  // <dist>/<version>/SHASUMS256.txt
  archive::ArchiveKind kind;

  bool operator==(const NodeArchive&) const = default;
};

// The archive of `version` for `platform`; <dist> is dist_url without its trailing slashes.
NodeArchive node_archive(const NodeDistSource& source, std::string version,
                         const NodePlatform& platform);

// The chosen build of an index text: the index read and the LTS entry selected for the
// platform's token. Fails as read_node_index, or with "no Node.js LTS archive found for <token>".
std::expected<NodeArchive, errors::ChainError> node_lts_archive(std::string_view index_text,
                                                                const NodeDistSource& source,
                                                                const NodePlatform& platform);

// The digest that SHASUMS256.txt gives for `file_name`: the first piece of the first line
// (lines end at a line feed, a carriage return before it dropped; pieces split at white space)
// whose second piece is exactly the file name. Fails with "reading Node.js SHASUMS256.txt" over
// the decoding error when the text is not UTF-8, or "checksum for <file name> not found".
std::expected<std::string, errors::ChainError> node_checksum(std::string_view shasums,
                                                             std::string_view file_name);

// Downloads the release index of `source` (at most 16 MiB) and resolves its build for
// `platform`. Download errors come back unchanged.
boost::asio::awaitable<std::expected<NodeArchive, errors::ChainError>> resolve_node_lts_archive(
    NodeDistSource source, archive::DownloadOptions options = {},
    const NodePlatform& platform = NodePlatform::current());

// Downloads the archive's SHASUMS256.txt (at most 16 MiB) and gives its digest for the archive,
// to be pinned on the archive's download (which fails with "checksum mismatch for <file name>:
// expected <listed>, got <digest>" when they differ; the listed digest is compared as text, so
// an upper-case one never matches).
boost::asio::awaitable<std::expected<std::string, errors::ChainError>> fetch_node_checksum(
    NodeArchive archive, archive::DownloadOptions options = {});

// One asset of a GitHub release.
struct GitHubReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

// A GitHub release, as the REST API describes it.
struct GitHubRelease {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<GitHubReleaseAsset> assets;

  // The first asset whose name, lower-cased, starts with "portablegit-", ends with ".7z.exe" and
  // contains "64-bit": the self-extracting 64-bit Portable Git.
  std::optional<GitHubReleaseAsset> select_64bit_asset() const;
};

// Reads the latest Git for Windows release from its record: fails with "parsing Git for Windows
// release" over the reader's error, or "Git for Windows release <tag> is not stable" for a
// draft or a pre-release.
std::expected<GitHubRelease, errors::ChainError> read_git_for_windows_release(
    std::string_view text);

}  // namespace qb::runtimes
