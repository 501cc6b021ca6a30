#pragma once

// Whole-file reads.

#include <expected>
#include <filesystem>
#include <string>

#include "core/fs/atomic.h"

namespace qb::fs {

// The bytes of the file at `path` (symbolic links followed), as they are: no text check and no
// line-end conversion. Fails with context "read <path>" and the operating system's error as the
// cause (no_such_file_or_directory for a missing file, is_a_directory for a folder).
std::expected<std::string, ContextError> read_file(const std::filesystem::path& path);

}  // namespace qb::fs
