#pragma once

// Masks secret values in a script's error output before it enters an error text: the value that
// follows one of the key words (after ":" or "=", or after white space alone) becomes "***".

#include <string>
#include <string_view>
#include <vector>

namespace qb::startkit {

// Applies every key in turn. A key matches in any ASCII case, only as a whole word (no letter,
// digit or "_" before or after it), optionally followed by a closing quote. A quoted value runs
// to its closing quote (or the end), another value to the first white space, "&", "," or ";".
// Empty values and keys at the end of the text stay as they are.
std::string redact(std::string_view text, const std::vector<std::string>& keys);

}  // namespace qb::startkit
