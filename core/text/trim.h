#pragma once

// White space at the ends of a text, and blank checks, by the two rules the program uses.
//
// Text a person writes (settings, profile fields, ids, names) follows Unicode: characters with
// the White_Space property (is_unicode_whitespace) are white space, and trim_unicode_whitespace
// (unicode.h) trims them. Formats that define their white space as a few ASCII bytes (log
// filters, environment files, TOML lines, script lines) use the ASCII functions below with the
// byte set of the format; no byte outside that set, and no byte of a non-ASCII character, is
// ever white space there.

#include <optional>
#include <string>
#include <string_view>

namespace qb::text {

// ---- Unicode White_Space

// Whether `text` is absent, empty or only White_Space characters.
bool is_blank(std::optional<std::string_view> text);

// `text` without White_Space at both ends; nothing when `text` is absent or blank.
std::optional<std::string> non_blank(std::optional<std::string_view> text);

// ---- ASCII white space

// The C locale's white space: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// Space, tab, carriage return and line feed; \v and \f are not white space here.
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";

// `text` without the bytes of `whitespace` at both ends.
std::string_view trim_ascii(std::string_view text, std::string_view whitespace = kAsciiWhitespace);

// Whether `text` is empty or only bytes of `whitespace`.
bool is_ascii_blank(std::string_view text, std::string_view whitespace = kAsciiWhitespace);

}  // namespace qb::text
