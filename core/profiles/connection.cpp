#include "core/profiles/connection.h"

#include "core/text/trim.h"

namespace qb::profiles {
bool ProfileConnectionPreference::is_empty() const {
  if (!text::is_blank(selected_api_type)) return false;
  for (const auto& [kind, entry] : bridge) {
    if (entry.enabled || !text::is_blank(entry.target_api_type) || !entry.models.empty() ||
        !entry.headers.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace qb::profiles
