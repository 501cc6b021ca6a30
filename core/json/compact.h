#pragma once

// The compact JSON writer behind to_compact and append_compact (json.h): the same bytes as
// nlohmann's compact dump with invalid UTF-8 replaced, written without its per-character
// decoding. The text goes through a raw pointer into room made ahead; strings of well-formed
// UTF-8 are checked and copied sixteen bytes at a time and in runs between the characters that
// need an escape; a string with ill-formed UTF-8 and every floating-point number are written by
// nlohmann's own routines (its serializer, its number formatting), so their text is the same by
// construction.

#include <string>

#include "core/json/json.h"

namespace qb::json::detail {

void write_compact(std::string& out, const Json& value);

}  // namespace qb::json::detail
