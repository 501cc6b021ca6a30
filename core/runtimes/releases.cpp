/*
 * Turns published release documents into a concrete build to download. For Node.js the path is
 * index text, parsed entries, newest LTS entry with the platform's token, then the archive's names
 * and URLs; the checksum list is searched later for that same file name. The two coroutines at the
 * end of that path only add the download, leaving the parsing and choosing to plain functions that
 * work on text. Git for Windows records are parsed and filtered here too, without any download.
 */
#include "core/runtimes/releases.h"

#include <charconv>

#include "core/json/record.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::json {
// Only "version" is required. A missing "lts" leaves the JSON value null, which is_lts() reads as
// not LTS, and a missing "files" leaves an empty list, which matches no token.
template <>
struct Describe<runtimes::NodeIndexEntry> {
  static constexpr std::string_view name = "NodeIndexEntry";
  static constexpr auto fields = std::tuple{
      field("version", &runtimes::NodeIndexEntry::version),
      default_field("lts", &runtimes::NodeIndexEntry::lts),
      default_field("files", &runtimes::NodeIndexEntry::files),
  };
};

template <>
struct Describe<runtimes::GitHubReleaseAsset> {
  static constexpr std::string_view name = "GitHubReleaseAsset";
  static constexpr auto fields = std::tuple{
      field("name", &runtimes::GitHubReleaseAsset::name),
      field("browser_download_url", &runtimes::GitHubReleaseAsset::browser_download_url),
  };
};

// With "draft" or "prerelease" missing, the member defaults of false apply and the release passes
// as stable.
template <>
struct Describe<runtimes::GitHubRelease> {
  static constexpr std::string_view name = "GitHubRelease";
  static constexpr auto fields = std::tuple{
      field("tag_name", &runtimes::GitHubRelease::tag_name),
      default_field("draft", &runtimes::GitHubRelease::draft),
      default_field("prerelease", &runtimes::GitHubRelease::prerelease),
      default_field("assets", &runtimes::GitHubRelease::assets),
  };
};
}  // namespace qb::json

namespace qb::runtimes {
namespace {

namespace asio = boost::asio;
using errors::ChainError;

// Release indexes and checksum lists are small; anything near this is not one.
constexpr std::uint64_t kDocumentMaxBytes = 16 * 1024 * 1024;

// Compares ASCII directly, as std::isdigit depends on the locale and is undefined for negative
// char values.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The pieces of a line split at ASCII white space.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(text::kAsciiWhitespace, at);
    if (start == std::string_view::npos) break;
    // The last piece has no white space after it, so find_first_of gives npos and the minimum
    // turns that into the end of the line.
    const auto end = std::min(line.find_first_of(text::kAsciiWhitespace, start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

archive::DownloadOptions document_options(archive::DownloadOptions options) {
  // A caller's smaller limit is kept; a missing or larger one becomes 16 MiB.
  if (!options.limits.max_body || *options.limits.max_body > kDocumentMaxBytes) {
    options.limits.max_body = kDocumentMaxBytes;
  }
  // A digest pinned in the options belongs to the archive and would make the download of any other
  // document fail.
  options.sha256.reset();
  return options;
}

}  // namespace

std::optional<VersionKey> parse_version(std::string_view text) {
  std::string_view rest = text::trim_unicode_whitespace(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t at = 0;
  // Stops after three numbers: "git version 2.47.1.windows.1" gives 2, 47 and 1, and the last 1 is
  // not read.
  while (at < rest.size() && numbers.size() < 3) {
    if (!is_digit(rest[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data() + at, rest.data() + end, value);
    // A run that overflows is dropped without leaving a gap, so later numbers move up:
    // "99999999999999999999.5" gives 5.0.0.
    if (ec == std::errc{} && ptr == rest.data() + end) numbers.push_back(value);
    at = end;
  }
  if (numbers.empty()) return std::nullopt;
  // Fills in missing parts, so "9" becomes 9.0.0.
  numbers.resize(3, 0);
  return VersionKey{numbers[0], numbers[1], numbers[2]};
}

// Any other value counts as LTS, be it a code name such as "Jod" or a plain true.
bool NodeIndexEntry::is_lts() const {
  return !lts.is_null() && !(lts.is_boolean() && !lts.get<bool>());
}

std::expected<std::vector<NodeIndexEntry>, ChainError> read_node_index(std::string_view text) {
  auto entries = json::read_record<std::vector<NodeIndexEntry>>(text);
  if (!entries)
    return std::unexpected(errors::with_context("parsing Node.js index", entries.error()));
  return std::move(*entries);
}

std::optional<NodeIndexEntry> select_node_lts(const std::vector<NodeIndexEntry>& entries,
                                              std::string_view token) {
  const NodeIndexEntry* best = nullptr;
  VersionKey best_key;
  for (const auto& entry : entries) {
    if (!entry.is_lts() ||
        std::find(entry.files.begin(), entry.files.end(), token) == entry.files.end()) {
      continue;
    }
    const VersionKey key = parse_version(entry.version).value_or(VersionKey{});
    // Keys compare as numbers, so v10 ranks above v9. The null test lets an entry with key 0.0.0
    // be chosen when it is the first to qualify, and >= gives equal versions to the later entry.
    if (best == nullptr || key >= best_key) {
      best = &entry;
      best_key = key;
    }
  }
  if (best == nullptr) return std::nullopt;
  // best points into the caller's vector, so the entry is copied out.
  return *best;
}

const NodePlatform NodePlatform::kLinuxX64{"linux-x64", "linux-x64", "tar.gz",
                                           archive::ArchiveKind::TarGz};
// The index token and the file name differ for Windows: "win-x64-zip" is looked up in the files,
// while the archive is named with "win-x64".
const NodePlatform NodePlatform::kWindowsX64{"win-x64-zip", "win-x64", "zip",
                                             archive::ArchiveKind::Zip};

const NodePlatform& NodePlatform::current() {
  return kLinuxX64;
}

NodeDistSource NodeDistSource::defaults() {
  return {"https://nodejs.org/dist/index.json", "https://nodejs.org/dist"};
}

NodeArchive node_archive(const NodeDistSource& source, std::string version,
                         const NodePlatform& platform) {
  // Trailing slashes go so that exactly one is added: both ".../dist" and ".../dist/" lead to
  // ".../dist/v22.12.0/node-v22.12.0-linux-x64.tar.gz".
  std::string_view dist = source.dist_url;
  while (!dist.empty() && dist.back() == '/') dist.remove_suffix(1);
  const std::string folder = std::string(dist) + "/" + version + "/";
  std::string file_name =
      "node-" + version + "-" + std::string(platform.name) + "." + std::string(platform.extension);
  std::string url = folder + file_name;
  // version and file_name may be moved only here, after folder, file_name and url have been built
  // from them.
  return {std::move(version), std::move(file_name), std::move(url), folder + "SHASUMS256.txt",
          platform.kind};
}

std::expected<NodeArchive, ChainError> node_lts_archive(std::string_view index_text,
                                                        const NodeDistSource& source,
                                                        const NodePlatform& platform) {
  auto entries = read_node_index(index_text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto chosen = select_node_lts(*entries, platform.files_key);
  if (!chosen) {
    return std::unexpected(
        ChainError("no Node.js LTS archive found for " + std::string(platform.files_key)));
  }
  return node_archive(source, std::move(chosen->version), platform);
}

std::expected<std::string, ChainError> node_checksum(std::string_view shasums,
                                                     std::string_view file_name) {
  if (!text::is_valid_utf8(shasums)) {
    return std::unexpected(
        ChainError("invalid UTF-8").with_context("reading Node.js SHASUMS256.txt"));
  }
  std::size_t at = 0;
  while (at < shasums.size()) {
    auto end = shasums.find('\n', at);
    if (end == std::string_view::npos) end = shasums.size();
    std::string_view line = shasums.substr(at, end - at);
    // For a last line without a line feed this lands one past the size, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto pieces = split_whitespace(line);
    // The name must match in full, so a line for another platform is passed over; blank lines fail
    // the size test before pieces[1] is touched.
    if (pieces.size() >= 2 && pieces[1] == file_name) return std::string(pieces[0]);
  }
  return std::unexpected(ChainError("checksum for " + std::string(file_name) + " not found"));
}

// source and options are taken by value so that the coroutine frame owns them across the download.
// platform is a reference and is used after it, so it must outlive the awaited call.
asio::awaitable<std::expected<NodeArchive, ChainError>> resolve_node_lts_archive(
    NodeDistSource source, archive::DownloadOptions options, const NodePlatform& platform) {
  auto index = co_await archive::download(source.index_url, document_options(std::move(options)));
  if (!index) co_return std::unexpected(std::move(index.error()));
  co_return node_lts_archive(*index, source, platform);
}

asio::awaitable<std::expected<std::string, ChainError>> fetch_node_checksum(
    NodeArchive archive, archive::DownloadOptions options) {
  auto shasums =
      co_await archive::download(archive.checksums_url, document_options(std::move(options)));
  if (!shasums) co_return std::unexpected(std::move(shasums.error()));
  co_return node_checksum(*shasums, archive.file_name);
}

std::optional<GitHubReleaseAsset> GitHubRelease::select_64bit_asset() const {
  for (const auto& asset : assets) {
    const std::string name = text::ascii_lower(asset.name);
    // "PortableGit-2.47.1-64-bit.7z.exe" passes once lower-cased. The lower-cased name serves only
    // for matching; the asset is returned with its name as published.
    if (name.size() >= 12 && name.starts_with("portablegit-") && name.ends_with(".7z.exe") &&
        name.find("64-bit") != std::string::npos) {
      return asset;
    }
  }
  return std::nullopt;
}

std::expected<GitHubRelease, ChainError> read_git_for_windows_release(std::string_view text) {
  auto release = json::read_record<GitHubRelease>(text);
  if (!release) {
    return std::unexpected(
        errors::with_context("parsing Git for Windows release", release.error()));
  }
  // Checked after parsing because the error names the tag; a release that is returned is neither a
  // draft nor a pre-release.
  if (release->draft || release->prerelease) {
    return std::unexpected(
        ChainError("Git for Windows release " + release->tag_name + " is not stable"));
  }
  return std::move(*release);
}

}  // namespace qb::runtimes
