/*
 * Trims white space and tests for blank text, by Unicode rules through trim_unicode_whitespace or
 * by a given set of ASCII bytes.
 */
#include "core/text/trim.h"

#include "core/text/unicode.h"

namespace qb::text {

bool is_blank(std::optional<std::string_view> text) {
  return !text || trim_unicode_whitespace(*text).empty();
}

std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view trim_ascii(std::string_view text, std::string_view whitespace) {
  const std::size_t begin = text.find_first_not_of(whitespace);
  // An empty view at the end of `text`, still pointing into it.
  if (begin == std::string_view::npos) return text.substr(text.size());
  // For "  ab " begin is 2 and the last kept index 3, so the length is 3 + 1 - 2 = 2.
  return text.substr(begin, text.find_last_not_of(whitespace) + 1 - begin);
}

bool is_ascii_blank(std::string_view text, std::string_view whitespace) {
  return text.find_first_not_of(whitespace) == std::string_view::npos;
}

}  // namespace qb::text
