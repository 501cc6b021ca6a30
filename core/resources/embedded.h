#pragma once

// Text files compiled into the program (catalogs, templates). Each lives below
// core/resources/embedded/ in the source tree and is addressed by its path below that folder,
// for example "agents.json".

#include <optional>
#include <string_view>

namespace qb::resources {

// The content of an embedded file, or nothing when no file has that path.
std::optional<std::string_view> embedded_file(std::string_view path);

}  // namespace qb::resources
