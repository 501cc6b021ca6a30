/*
 * Fetches a URL through the HTTP client, either whole into memory or in batches into a temporary
 * file that is then renamed or unpacked. The coroutines await the network themselves and hand file
 * writes, syncing, renaming and unpacking to the blocking pool. Both file downloads create the
 * parent folder, choose a sibling name and call `fetch_into`, in that order, because the temporary
 * file needs an existing folder. Until `fetch_into` succeeds it cleans up after itself; from then
 * on its caller owns the temporary file and must move or remove it.
 */
#include "core/archive/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include "core/archive/staged_replace.h"
#include "core/fs/private_dir.h"
#include "core/http/url.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/sha256.h"
#include "core/util/version.h"

namespace qb::archive {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using errors::ChainError;

// Body bytes gathered before they go to the disk in one job of the blocking pool.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Built anew for each download, since the limits and the certificate file belong to that call's
// options.
http::Client download_client(const DownloadOptions& options) {
  return http::Client({.user_agent = util::user_agent(),
                       .limits = options.limits,
                       .redirects = {.max = 10, .https_only = true},
                       .ca_file = options.ca_file,
                       .error_for_status = true});
}

// For failures before the body starts; `reading` serves those after it. Redaction matters because
// user information and query strings can carry credentials.
ChainError downloading(std::string_view url, const http::HttpError& error) {
  return errors::with_context("downloading " + http::redact_url(url), error);
}

ChainError reading(std::string_view url, const http::HttpError& error) {
  return errors::with_context("reading " + http::redact_url(url), error);
}

ChainError io_error(std::error_code code, std::string_view verb, const stdfs::path& path) {
  return platform::io_error(code).with_context(std::string(verb) + " " + text::path_display(path));
}

// The whole header value must be a number: "1024" gives 1024, while "1024 bytes", "-1", an empty
// value or one beyond 64 bits gives nothing. The result feeds the progress report only, so an
// absent length does not stop a download.
std::optional<std::uint64_t> declared_length(const http::ResponseStream& stream) {
  const auto text = stream.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is repeated; any other error ends the loop with the file
// partly written.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file being written and the digest of what it holds; shared with the jobs of the blocking
// pool, which may outlive an abandoned download.
struct Sink {
  // -1 means not open, before the open job and again after the sync job has closed the file.
  int fd = -1;
  // Touched by one job at a time, because each flush is awaited before the next begins; that is
  // why there is no lock.
  util::Sha256 sha;

  // Runs when the last holder lets go, so the descriptor is not closed under a write job that is
  // still running.
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the file when the download does not complete (also when the coroutine is abandoned).
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(stdfs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (keep_) return;
    // The error is dropped: a destructor must not throw, and the download's own error is the one
    // to report.
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { keep_ = true; }

 private:
  stdfs::path path_;
  bool keep_ = false;
};

// Streams the body of `url` into a new file at `path` (created exclusively, mode 0644) and checks
// its digest. The file is left in place only on success.
asio::awaitable<std::expected<void, ChainError>> fetch_into(std::string url, stdfs::path path,
                                                            DownloadOptions options) {
  const auto client = download_client(options);
  // Copied, not moved, because the error texts further down still need `url`.
  http::Request request{.url = url};
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return std::unexpected(downloading(url, stream.error()));

  auto sink = std::make_shared<Sink>();
  // Jobs are named before they are awaited: g++ 12 destroys a closure built inside co_await
  // twice.
  auto open_file = [sink, path]() -> std::error_code {
    // O_EXCL makes the open fail when something already has this name, a symbolic link included,
    // instead of writing into it. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    sink->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return sink->fd < 0 ? std::error_code(errno, std::system_category()) : std::error_code{};
  };
  const auto opened = co_await rt::spawn_blocking(std::move(open_file));
  if (opened) co_return std::unexpected(io_error(opened, "creating", path));
  // Made only after the open succeeded. If the name was already taken, an earlier guard would
  // delete a file this download did not create.
  RemoveUnlessKept guard(path);

  DownloadProgress progress{0, declared_length(*stream)};
  std::string pending;
  // Writes what has gathered as one job. It refers to locals of this coroutine, so it must be
  // awaited here and not handed on.
  auto flush = [&]() -> asio::awaitable<std::error_code> {
    if (pending.empty()) co_return std::error_code{};
    // Taken before the move below, after which the length of `pending` is no longer known.
    const std::size_t size = pending.size();
    auto write = [sink, data = std::move(pending)] {
      // Hashing and writing share one job, so the digest covers the bytes in file order. If the
      // write fails, the download ends and the digest goes unused.
      sink->sha.update(data);
      return write_all(sink->fd, data);
    };
    const auto written = co_await rt::spawn_blocking(std::move(write));
    // A moved-from string has unspecified content; clearing makes it a proper empty buffer for the
    // next batch.
    pending.clear();
    if (!written) {
      progress.received += size;
      if (options.progress) options.progress(progress);
    }
    co_return written;
  };

  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(reading(url, piece.error()));
    // An empty optional marks the end of the body, as opposed to an error.
    if (!*piece) break;
    pending += **piece;
    // A batch can exceed the limit by part of a piece: with pieces of 100 KiB the first two only
    // gather, and the third triggers a write of 300 KiB.
    if (pending.size() < kWriteBatch) continue;
    if (const auto written = co_await flush(); written) {
      co_return std::unexpected(io_error(written, "writing", path));
    }
  }
  // Writes the remainder, below 256 KiB. For an empty body it does nothing and the new file stays
  // empty.
  if (const auto written = co_await flush(); written) {
    co_return std::unexpected(io_error(written, "writing", path));
  }
  auto sync = [sink] {
    // The sync result is kept before the descriptor is closed. Setting `fd` to -1 stops ~Sink from
    // closing a number that may by then belong to another file.
    const auto ec = platform::sync_fd(sink->fd);
    ::close(std::exchange(sink->fd, -1));
    return ec;
  };
  const auto synced = co_await rt::spawn_blocking(std::move(sync));
  if (synced) co_return std::unexpected(io_error(synced, "writing", path));

  const std::string digest = sink->sha.hex_digest();
  // Checked before `keep`, so the guard removes a file whose digest differs.
  if (options.sha256 && *options.sha256 != digest) {
    co_return std::unexpected(ChainError("checksum mismatch for " + url_file_name(url) +
                                         ": expected " + *options.sha256 + ", got " + digest));
  }
  guard.keep();
  co_return std::expected<void, ChainError>{};
}

// Creates the folder that will hold `path`.
asio::awaitable<std::expected<void, ChainError>> make_parent(stdfs::path path) {
  const stdfs::path parent = path.parent_path();
  auto make = [parent] { return fs::create_private_dirs(parent); };
  const auto made = co_await rt::spawn_blocking(std::move(make));
  if (!made) co_return std::unexpected(io_error(made.error(), "creating", parent));
  co_return std::expected<void, ChainError>{};
}

ChainError staging_error(const StagingError& error) {
  return ChainError(error.chained(), error.cause);
}

// The one folder at the top of `staging`, or an error naming the archive.
std::expected<stdfs::path, ChainError> single_top_folder(const stdfs::path& staging,
                                                         std::string_view name) {
  std::error_code ec;
  std::optional<stdfs::path> found;
  std::size_t count = 0;
  // Files count too, so one folder beside a README is refused. The link test is needed because
  // is_directory follows links and would accept a link to a folder.
  for (const auto& entry : stdfs::directory_iterator(staging, ec)) {
    ++count;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) found = entry.path();
  }
  if (ec || count != 1 || !found) {
    return std::unexpected(
        ChainError("archive " + std::string(name) + " does not hold exactly one top-level folder"));
  }
  return *found;
}

// Unpacks `archive_file` into `staging` and swaps the result in for `dest`. Blocking.
std::expected<void, ChainError> unpack_and_swap(const stdfs::path& archive_file,
                                                const stdfs::path& staging, const stdfs::path& dest,
                                                ArchiveKind kind, const Unpack& unpack,
                                                std::string_view name) {
  auto extracted = extract_file_blocking(archive_file, kind, staging);
  std::error_code ec;
  // Removed before the result is looked at, so the archive goes after a failed extraction as well.
  stdfs::remove(archive_file, ec);
  if (!extracted) return extracted;
  stdfs::path tree = staging;
  if (unpack.unwrap_top_folder) {
    auto inner = single_top_folder(staging, name);
    if (!inner) return std::unexpected(std::move(inner.error()));
    tree = std::move(*inner);
  }
  // Tested before the swap, so an archive lacking the required path leaves the old `dest`
  // untouched.
  if (unpack.required && !stdfs::exists(tree / *unpack.required, ec)) {
    return std::unexpected(ChainError("archive " + std::string(name) + " has no " +
                                      text::path_display(*unpack.required)));
  }
  if (auto swapped = replace_dir_with_backup(tree, dest); !swapped) {
    return std::unexpected(staging_error(swapped.error()));
  }
  return {};
}

}  // namespace

std::string url_file_name(std::string_view url) {
  const std::string redacted = http::redact_url(url);
  const auto slash = redacted.rfind('/');
  return slash == std::string::npos ? redacted : redacted.substr(slash + 1);
}

asio::awaitable<std::expected<std::string, ChainError>> download(std::string url,
                                                                 DownloadOptions options) {
  const auto client = download_client(options);
  http::Request request{.url = url};
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return std::unexpected(downloading(url, stream.error()));
  auto body = co_await stream->read_all();
  if (!body) co_return std::unexpected(reading(url, body.error()));
  co_return std::move(*body);
}

asio::awaitable<std::expected<void, ChainError>> download_file(std::string url, stdfs::path file,
                                                               DownloadOptions options) {
  if (auto made = co_await make_parent(file); !made) co_return made;
  // A sibling lies in the same folder, so the later rename need not cross file systems.
  auto temp = suffixed_sibling_path(file, "download");
  if (!temp) co_return std::unexpected(staging_error(temp.error()));
  auto fetched = co_await fetch_into(url, *temp, std::move(options));
  if (!fetched) co_return fetched;
  auto move_into_place = [from = *temp, to = file] {
    const auto ec = platform::durable_replace(from, to);
    if (ec) {
      // The guard in `fetch_into` has already let go, so a failed rename has to remove the
      // temporary file itself.
      std::error_code ignored;
      stdfs::remove(from, ignored);
    }
    return ec;
  };
  const auto moved = co_await rt::spawn_blocking(std::move(move_into_place));
  if (moved) co_return std::unexpected(io_error(moved, "writing", file));
  co_return std::expected<void, ChainError>{};
}

asio::awaitable<std::expected<void, ChainError>> download_and_extract(
    std::string url, stdfs::path dest, ArchiveKind kind, DownloadOptions options, Unpack unpack) {
  if (auto made = co_await make_parent(dest); !made) co_return made;
  auto temp = suffixed_sibling_path(dest, "download");
  if (!temp) co_return std::unexpected(staging_error(temp.error()));
  // Both names are settled before the request, so a failure here costs no download.
  auto staging = suffixed_sibling_path(dest, "staging");
  if (!staging) co_return std::unexpected(staging_error(staging.error()));
  auto fetched = co_await fetch_into(url, *temp, std::move(options));
  if (!fetched) co_return fetched;
  // A refusal must delete the archive by hand, since the job that would otherwise remove it is not
  // started.
  if (unpack.before_unpack) {
    if (auto go_on = unpack.before_unpack(); !go_on) {
      std::error_code ec;
      stdfs::remove(*temp, ec);
      co_return go_on;
    }
  }
  // The job holds its own copies, so it does not depend on this coroutine's frame while it runs.
  ExtractionJob unpack_job = [temp = *temp, staging = *staging, dest, kind, unpack,
                              name = url_file_name(url)] {
    auto done = unpack_and_swap(temp, staging, dest, kind, unpack, name);
    std::error_code ec;
    // Clears a partial tree after a failure and, after an unwrap, the outer folder left around the
    // moved tree.
    stdfs::remove_all(staging, ec);
    return done;
  };
  auto done = co_await run_extraction_job(std::move(unpack_job));
  co_return done;
}

}  // namespace qb::archive
