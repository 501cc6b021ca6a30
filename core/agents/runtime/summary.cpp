/*
 * Shortens text in three passes: repair the UTF-8, collapse white space, then cut, so surplus
 * blanks never count towards the limit.
 */
#include "core/agents/runtime/summary.h"

#include "core/text/unicode.h"

namespace qb::agents::runtime {

std::string summarize_text(std::string_view text) {
  std::string joined = text::collapse_unicode_whitespace(text::to_utf8_lossy(text));
  const std::size_t cut = text::utf8_prefix_bytes(joined, kSummaryChars);
  if (cut < joined.size()) {
    joined.resize(cut);
    joined += "...";
  }
  return joined;
}

}  // namespace qb::agents::runtime
