#pragma once

// Folders that only their owner may enter: the data folder and every folder made inside it
// (settings, tokens, logs and credentials live there).

#include <expected>
#include <filesystem>
#include <system_error>

namespace qb::fs {

// The permission bits of every folder create_private_dirs makes.
inline constexpr unsigned kPrivateDirMode = 0700;

// Creates `dir` and each of its missing ancestors with mode 0700 (the umask may take bits away,
// never add them). Folders that exist already, `dir` included, keep their mode. A folder that a
// concurrent writer creates first counts as existing. Fails with the operating system's error,
// or with not_a_directory when a component exists but is no folder. An empty path names nothing
// and succeeds.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

}  // namespace qb::fs
