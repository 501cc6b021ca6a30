#pragma once

// Program search paths: the list separator of the platform, splitting and joining a search path,
// and finding a program on one. Linux implementation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// The name under which programs find their search path, and its list separator.
inline constexpr std::string_view kPathName = "PATH";
inline constexpr char kPathSeparator = ':';

// Splits a search path on kPathSeparator, keeping every piece (empty ones too; the empty text
// gives one empty piece).
std::vector<std::string> split_path_list(std::string_view value);
std::string join_path_list(const std::vector<std::string>& pieces);

// The first executable regular file named `name` in the folders of `path_value` (empty folders
// are skipped), or nothing.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_value);

}  // namespace qb::platform
