#pragma once

// Lock files of data files and the pretty JSON write used by every settings writer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/json/json.h"
#include "core/platform/files.h"

namespace qb::config {

// The lock file guarding `path`: its full name with ".lock" appended (the extension is kept).
std::filesystem::path lock_path(const std::filesystem::path& path);

// Opens the lock file and waits without limit for an exclusive lock. Holding the lock and asking
// for it again through a second call waits for ever.
std::expected<platform::FileLock, std::error_code> lock_file_exclusive(
    const std::filesystem::path& lock_file);

// Writes `value` in the pretty form through fs::write_atomic. The error text is the failed step
// and path alone ("replace /x/settings.json"), without the OS cause.
std::expected<void, std::string> write_json_pretty_atomic(
    const std::filesystem::path& target, const json::Json& value,
    std::optional<mode_t> mode = std::nullopt);

}  // namespace qb::config
