/*
 * Reduces a profile selection to one stored form, so that the different ways of saying "no
 * profile" compare equal.
 */
#include "core/launch_sessions/profile_id.h"

#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions {

std::string normalize_profile_id(std::optional<std::string_view> selection) {
  if (!selection) return "direct";
  const auto trimmed = text::trim_unicode_whitespace(*selection);
  const auto lower = text::ascii_lower(trimmed);
  // The lowered copy serves only the comparison; the result is taken from `trimmed`, so " Team-A "
  // gives "Team-A".
  if (lower.empty() || lower == "off" || lower == "none" || lower == "direct" ||
      lower == "default") {
    return "direct";
  }
  return std::string(trimmed);
}

std::optional<std::string> normalize_optional_profile_id(
    std::optional<std::string_view> selection) {
  // Blank input must be caught first, since normalize_profile_id would turn it into "direct".
  if (text::is_blank(selection)) return std::nullopt;
  return normalize_profile_id(selection);
}

}  // namespace qb::launch_sessions
