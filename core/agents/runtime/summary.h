#pragma once

// One short line from a text of any length and layout (a failed response body, say), to fit
// into an error message.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::agents::runtime {

// The most characters a summary keeps before its "..." mark.
inline constexpr std::size_t kSummaryChars = 360;

// White space runs collapsed to one space and the ends trimmed; beyond kSummaryChars characters
// (Unicode scalar values) the first kSummaryChars followed by "...". Ill-formed UTF-8 is shown
// as U+FFFD.
std::string summarize_text(std::string_view text);

}  // namespace qb::agents::runtime
