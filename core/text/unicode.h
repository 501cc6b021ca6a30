#pragma once

// Unicode helpers: UTF-8 well-formedness, the White_Space property, the lower-casing used to
// match names against ASCII identifiers, and the quoted debug form of texts.

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::text {

// Whether the scalar value has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without White_Space characters at both ends. Bytes that are not well-formed UTF-8 are
// never taken for white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The display text of a path: its bytes with ill-formed UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

// A-Z mapped to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Lower-cases by the Unicode rules as far as the result can equal an ASCII text: A-Z become a-z
// and U+212A KELVIN SIGN becomes "k" (the one character outside ASCII whose lower-case form is
// ASCII). Every other character is kept as it is; its true lower-case form is not ASCII either,
// so comparing the result with an ASCII identifier gives the same answer as full case mapping.
std::string lower_for_ascii_match(std::string_view text);

// The text in double quotes, as the debug forms of errors and identifiers show it: quote and
// backslash escaped, \n \r \t and \0 for those characters, other control characters (C0, DEL
// and C1) as \u{hex}, and bytes that are not well-formed UTF-8 as \xNN.
std::string debug_quote(std::string_view text);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// `text` with every occurrence of `from` (not empty) replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qb::text
