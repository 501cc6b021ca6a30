#pragma once

// Random (version 4) UUIDs as text, for identifiers and unique file names.

#include <expected>
#include <string>
#include <system_error>

namespace qb::util {

// 32 lower-case hexadecimal digits of a new version-4 UUID (RFC 4122 variant) whose random bits
// come from platform::secure_random_bytes; its OS error when that source fails (no UUID is ever
// made from unfilled bytes).
[[nodiscard]] std::expected<std::string, std::error_code> uuid_v4_simple();

// The same form with hyphens: 8-4-4-4-12 digits, 36 characters.
[[nodiscard]] std::expected<std::string, std::error_code> uuid_v4_hyphenated();

}  // namespace qb::util
