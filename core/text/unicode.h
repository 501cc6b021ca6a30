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

// Every run of White_Space characters replaced by one space (U+0020) and both ends trimmed.
// Bytes that are not well-formed UTF-8 are kept and never taken for white space.
std::string collapse_unicode_whitespace(std::string_view text);

// The byte length of the first `count` characters of `text`, counted as Unicode scalar values (a
// byte that is not well-formed UTF-8 counts as one); never splits a character.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

// The scalar value that starts at byte `pos` of `text` and the bytes it takes; a byte that does
// not start a well-formed sequence gives U+FFFD over its maximal ill-formed prefix (at least 1).
struct Scalar {
  char32_t value = 0;
  std::size_t length = 1;
};
Scalar scalar_at(std::string_view text, std::size_t pos);

// Whether the scalar value is a letter or a digit by the Unicode character classes (ASCII
// letters and digits included).
bool is_unicode_alphanumeric(char32_t c);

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

// Upper-cases by the Unicode rules (special casing included) as far as the result can equal an
// ASCII text: a-z become A-Z, and the characters outside ASCII whose upper-case form is all ASCII
// become that form (U+0131 and U+017F, U+00DF "SS", the Latin ligatures U+FB00 to U+FB06). Every
// other character is kept as it is.
std::string upper_for_ascii_match(std::string_view text);

// Whether the text holds a control character: C0 (NUL included), DEL, or C1 written as
// well-formed UTF-8. Names and paths that reach the file system or settings never may.
bool has_control_character(std::string_view text);

// The text in double quotes, as the debug forms of errors and identifiers show it: quote and
// backslash escaped, \n \r \t and \0 for those characters, other control characters (C0, DEL
// and C1) as \u{hex}, and bytes that are not well-formed UTF-8 as \xNN.
std::string debug_quote(std::string_view text);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// `text` with every occurrence of `from` (not empty) replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qb::text
