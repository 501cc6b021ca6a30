#pragma once

// Comparison of secrets (tokens, session values) whose time does not depend on where the texts
// first differ.

#include <string_view>

namespace qb::util {

// Equal length and equal bytes; every byte is looked at whatever the others hold.
bool constant_time_eq(std::string_view expected, std::string_view presented);

}  // namespace qb::util
