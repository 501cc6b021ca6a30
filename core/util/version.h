#pragma once

#include <string_view>

namespace qb::util {

// The version of the program as the build names it ("0.1.0"): the project version of the build.
std::string_view program_version();

}  // namespace qb::util
