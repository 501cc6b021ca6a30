#pragma once

// Error texts of JSON reading without the input's own values, for files that may hold secrets.

#include <string>
#include <string_view>

namespace qb::json {

// The text of a reading error (of json::parse or of the record reader) without the pieces of
// the input that it quotes: the text after `string ` in a found-value description
// (`invalid type: string "sk-…", expected …` becomes `invalid type: string, expected …`), the
// name of `unknown variant `…``, and the `; last read: '…'` token of a syntax error. Everything
// else, the position included, stays as it is. Profile files and settings.json hold API keys
// and tokens, and a value in the wrong place would otherwise be copied into a log line.
std::string redact_input_values(std::string_view message);

}  // namespace qb::json
