#pragma once

// TOML text read as a JSON value, so that TOML files (catalogs, manifests) are read into records
// by the same record descriptions as JSON files.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::toml {

// The document of `text` as a JSON object: tables become objects, arrays arrays, and dates and
// times their TOML text. The error is the TOML reader's description with its line and column
// ("... at line L column C"); a key given twice in one table is one.
std::expected<json::Json, std::string> parse_as_json(std::string_view text);

}  // namespace qb::toml
