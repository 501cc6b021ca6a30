#pragma once

// Random (version 4) UUIDs as text, for identifiers and unique file names.

#include <string>

namespace qb::util {

// 32 lower-case hexadecimal digits of a new version-4 UUID (RFC 4122 variant) whose random bits
// come from platform::secure_random_bytes.
std::string uuid_v4_simple();

// The same form with hyphens: 8-4-4-4-12 digits, 36 characters.
std::string uuid_v4_hyphenated();

}  // namespace qb::util
