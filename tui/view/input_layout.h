#pragma once
// The layout of the multi-line input text in its box: rows at a width (two columns go to the
// prompt), the visible rows, the box height and the cursor's place.

#include "tui/term/geometry.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb::tui::view::input_layout {

struct InputRow {
  std::string text;
  std::size_t start = 0;  // byte offset of the row's first character
  std::size_t end = 0;    // byte offset just after its last character
  friend bool operator==(const InputRow&, const InputRow&) = default;
};

struct InputLayout {
  std::vector<InputRow> rows;  // never empty
  std::size_t first_row = 0;
  std::size_t cursor_row = 0;
};

// `cursor` clamped to the text and moved back to the start of the character it falls in.
std::size_t clamp_cursor(std::string_view text, std::size_t cursor);

InputLayout layout(std::string_view text, std::size_t cursor, term::u16 width, term::u16 visible);
term::u16 height(std::string_view text, term::u16 width, term::u16 visible);
// (x, y): x from the prompt's first column, y from the first visible row.
term::Pos cursor_position(std::string_view text, std::size_t cursor, term::u16 width,
                          term::u16 visible);

}  // namespace qb::tui::view::input_layout
