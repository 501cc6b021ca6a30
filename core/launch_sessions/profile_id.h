#pragma once

// The profile selection as launches record it.

#include <optional>
#include <string>
#include <string_view>

namespace qb::launch_sessions {

// "direct" for an absent or blank selection and for "off", "none", "direct" or "default" (ASCII
// case ignored, surrounding white space removed); otherwise the trimmed text, case kept.
std::string normalize_profile_id(std::optional<std::string_view> selection);

// None for an absent or blank selection; otherwise normalize_profile_id of it.
std::optional<std::string> normalize_optional_profile_id(std::optional<std::string_view> selection);

}  // namespace qb::launch_sessions
