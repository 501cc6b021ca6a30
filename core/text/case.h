#pragma once

// Full Unicode lower-casing (ICU's root-locale rules: one character may become several).

#include <string>
#include <string_view>

namespace qb::text {

// `text` lower-cased by the full Unicode rules; ill-formed UTF-8 is first replaced by U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace qb::text
