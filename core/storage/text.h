#pragma once
// The quoted debug form of texts, as the debug forms of errors and identifiers show them.

#include <string>
#include <string_view>

namespace qb::storage {

// The text in double quotes with quote, backslash and control characters escaped; bytes that
// are not well-formed UTF-8 are shown as \xNN.
std::string debug_quote(std::string_view text);

}  // namespace qb::storage
