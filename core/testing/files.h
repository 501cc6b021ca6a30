#pragma once

// Whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content with `content`, creating missing parent folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qb::testing
