#pragma once
// Display widths of text as a terminal shows it (wide and fullwidth characters take two columns,
// combining marks none) and full Unicode lower-casing, both by ICU's character properties.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::tui::term {

// Columns the character takes: 0 for combining and enclosing marks, format characters (but
// U+00AD), zero-width joiners and Hangul medial and final jamo; 2 for East Asian wide and
// fullwidth characters and emoji shown as pictures; 1 otherwise. Control characters take 0 (the
// sanitiser replaces them before they are drawn).
int char_width(char32_t c);

// The columns `text` takes when drawn: the sum of the widths of its characters after the
// sanitiser (a control character draws as U+FFFD, a tab as a space; ill-formed UTF-8 as U+FFFD).
std::size_t text_width(std::string_view text);

// `text` lower-cased by the full Unicode rules (one character may become several); ill-formed
// UTF-8 is replaced by U+FFFD first.
std::string to_lower(std::string_view text);

}  // namespace qb::tui::term
