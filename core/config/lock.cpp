/*
 * Names, opens and locks the lock file beside a data file, and renders JSON as pretty text that
 * replaces the data file atomically.
 */
#include "core/config/lock.h"

#include "core/fs/atomic.h"

namespace qb::config {

std::filesystem::path lock_path(const std::filesystem::path& path) {
  std::filesystem::path result = path;
  result += ".lock";
  return result;
}

std::expected<platform::FileLock, std::error_code> lock_file_exclusive(
    const std::filesystem::path& lock_file) {
  return platform::lock_exclusive(lock_file);
}

std::expected<void, std::string> write_json_pretty_atomic(const std::filesystem::path& target,
                                                          const json::Json& value,
                                                          std::optional<mode_t> mode) {
  std::string text;
  try {
    // Rendering can throw; it finishes before write_atomic runs, so a value that cannot be
    // rendered leaves the target untouched.
    text = json::to_pretty(value);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto written = fs::write_atomic(target, std::move(text), mode);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace qb::config
