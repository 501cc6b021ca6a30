/*
 * Carries out the steps of a store update that do not depend on the record type; the templates in
 * the header put them together. A writer calls lock_store, loads the record, which may call
 * move_aside, and then replaces the file with write_store, keeping the lock throughout. Errors are
 * turned into complete sentences here, naming the store by its noun, so callers can pass them on
 * unchanged.
 */
#include "core/launch_sessions/store_file.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/config/lock.h"
#include "core/fs/atomic.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::detail {

namespace {

// For example, the step "lock" on the archive store gives "failed to lock archive store: " and
// then the cause.
std::string failed(std::string_view step, const StoreFile& store, std::string_view cause) {
  return fmt::format("failed to {} {}: {}", step, store.noun, cause);
}

}  // namespace

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would wrap to a huge number in the unsigned cast, so it is clamped to 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::expected<std::optional<std::string>, StoreReadError> read_store_text(
    const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    const std::error_code cause = bytes.error().cause;
    // A missing file is the normal state before the first write, so it is a success without text.
    // Any other cause must stay an error: load_for_update would otherwise start from an empty
    // record and replace a file that is still there.
    if (cause == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(
        StoreReadError{StoreReadError::Kind::Io, platform::os_error_text(cause)});
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        StoreReadError{StoreReadError::Kind::Unusable, "stream did not contain valid UTF-8"});
  }
  return std::optional<std::string>{std::move(*bytes)};
}

std::string read_failure(const StoreFile& store, const StoreReadError& error) {
  return failed("read", store, error.message());
}

std::expected<void, std::string> create_store_dir(const StoreFile& store) {
  const auto dir = store.path.parent_path();
  if (auto made = fs::create_private_dirs(dir); !made) {
    return std::unexpected(fmt::format("failed to create {} dir: {}", store.noun,
                                       platform::os_error_text(made.error())));
  }
  return {};
}

// The folder comes first because the lock file lies beside the store and could not be created
// without it. The lock is handed to the caller, who must keep it from loading to writing;
// otherwise another process could write in between and its change would be lost.
std::expected<platform::FileLock, std::string> lock_store(const StoreFile& store) {
  if (auto dir = create_store_dir(store); !dir) return std::unexpected(std::move(dir.error()));
  auto lock = config::lock_file_exclusive(config::lock_path(store.path));
  if (!lock) return std::unexpected(failed("lock", store, platform::os_error_text(lock.error())));
  return std::move(*lock);
}

std::expected<void, std::string> move_aside(const StoreFile& store, std::string_view reason) {
  std::array<std::uint8_t, 4> random{};
  // Drawn before anything is touched, so a failure leaves the store where it was.
  if (auto filled = platform::secure_random_bytes(random); !filled) {
    return std::unexpected(
        failed("write", store,
               fmt::format("cannot move unusable file {} aside: {}", text::path_display(store.path),
                           platform::random_bytes_error_text(filled.error()))));
  }
  const auto backup =
      store.path.parent_path() / fmt::format("{}.corrupt-{}-{:02x}{:02x}{:02x}{:02x}",
                                             store.path.filename().string(), now_secs(), random[0],
                                             random[1], random[2], random[3]);
  std::error_code ec;
  std::filesystem::rename(store.path, backup, ec);
  if (ec) {
    return std::unexpected(
        failed("write", store,
               fmt::format("cannot move unusable file {} aside: {}", text::path_display(store.path),
                           platform::os_error_text(ec))));
  }
  // Logged only after the rename has succeeded. Nothing is created here: the store's path stays
  // vacant until the caller writes the new record.
  log::write(log::Level::Warn, "launch_sessions",
             fmt::format("moved unusable {} aside and started a new one", store.noun),
             {{"path", text::path_display(store.path)},
              {"backup", text::path_display(backup)},
              {"error", std::string(reason)}});
  return {};
}

std::expected<void, std::string> write_store(const StoreFile& store, const json::Json& value) {
  std::string bytes;
  // Serializing can throw, and this function reports failures as values. It finishes before the
  // file is touched, so a record that cannot be serialized leaves the old store intact.
  try {
    bytes = json::to_pretty(value);
  } catch (const std::exception& e) {
    return std::unexpected(failed("serialize", store, e.what()));
  }
  if (auto written = fs::write_atomic(store.path, std::move(bytes)); !written) {
    return std::unexpected(failed("write", store, written.error().chained()));
  }
  return {};
}

}  // namespace qb::launch_sessions::detail
