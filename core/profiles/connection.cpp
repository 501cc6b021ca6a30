#include "core/profiles/connection.h"

#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

bool blank(const std::optional<std::string>& text) {
  return !text || text::trim_unicode_whitespace(*text).empty();
}

}  // namespace

bool ProfileConnectionPreference::is_empty() const {
  if (!blank(selected_api_type)) return false;
  for (const auto& [kind, entry] : bridge) {
    if (entry.enabled || !blank(entry.target_api_type) || !entry.models.empty() ||
        !entry.headers.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace qb::profiles
