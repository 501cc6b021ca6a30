#pragma once

// The TOML reader's verdict on a text, kept apart so that only one file compiles the reader.

#include <optional>
#include <string_view>

#include "core/toml/document.h"

namespace qb::toml::detail {

// None when `text` is valid TOML, else the reader's message and line.
std::optional<ParseError> reader_error(std::string_view text);

}  // namespace qb::toml::detail
