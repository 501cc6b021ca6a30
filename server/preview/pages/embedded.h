#pragma once

// The preview pages' own files compiled into the program (stylesheets, scripts and the pinned
// browser libraries), addressed by their path below server/preview/pages/assets/.

#include <optional>
#include <string_view>

namespace qb::server::preview::pages {

// The content of an embedded file, or nothing when no file has that path.
std::optional<std::string_view> embedded_file(std::string_view path);

}  // namespace qb::server::preview::pages
