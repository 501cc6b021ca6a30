/*
 * Turns the input text into screen rows and finds the cursor among them. layout splits at line
 * feeds, wraps each line, then picks the cursor's row and the first visible row; height and
 * cursor_position both run it again instead of keeping state. Their answers therefore fit together
 * only when they are given the same width and visible count.
 */
#include "tui/view/input_layout.h"

#include "tui/term/width.h"
#include "tui/view/wrap.h"

#include <algorithm>

namespace qb::tui::view::input_layout {

std::size_t clamp_cursor(std::string_view text, std::size_t cursor) {
  cursor = std::min(cursor, text.size());
  while (cursor > 0 && cursor < text.size() &&
         (static_cast<unsigned char>(text[cursor]) & 0xC0) == 0x80) {
    --cursor;
  }
  return cursor;
}

InputLayout layout(std::string_view text, std::size_t cursor, term::u16 width, term::u16 visible) {
  InputLayout out;
  const bool no_wrap = width == 0xFFFF;
  // Two columns go to the prompt. The minimum of 1 keeps wrapping possible at widths 0 to 2.
  const std::size_t budget = std::max<std::size_t>(term::sat_sub(width, 2), 1);
  std::size_t line_start = 0;
  // The body runs at least once, and once more after a final line feed, so empty text and "a\n"
  // both end in an empty row. pick relies on there being at least one row.
  for (;;) {
    const auto nl = text.find('\n', line_start);
    const auto line_end = nl == std::string_view::npos ? text.size() : nl;
    const auto line = text.substr(line_start, line_end - line_start);
    // Receives offsets within the line and stores them as offsets into the whole text.
    auto add = [&](std::size_t s, std::size_t e) {
      out.rows.push_back(
          InputRow{std::string(line.substr(s, e - s)), line_start + s, line_start + e});
    };
    if (line.empty() || no_wrap) {
      add(0, line.size());
    } else {
      wrap_rows(line, budget, add);
    }
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  cursor = clamp_cursor(text, cursor);
  const auto& rows = out.rows;
  // The order of the searches matters. A cursor at a wrap point belongs to the row it starts, not
  // the one it ends: with rows 0-8 and 8-10, cursor 8 gives the second. Only a cursor on a line
  // feed or at the end of the text reaches the last search.
  auto pick = [&]() -> std::size_t {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].start <= cursor && cursor < rows[i].end) return i;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].start == rows[i].end && rows[i].start == cursor) return i;
    }
    for (std::size_t i = rows.size(); i-- > 0;) {
      if (rows[i].end == cursor) return i;
    }
    return rows.size() - 1;
  };
  out.cursor_row = pick();
  const std::size_t v = std::max<std::size_t>(visible, 1);
  // Scrolls just far enough to make the cursor's row the last visible one: row 5 with 4 visible
  // gives 2.
  out.first_row = out.cursor_row > v - 1 ? out.cursor_row - (v - 1) : 0;
  return out;
}

term::u16 height(std::string_view text, term::u16 width, term::u16 visible) {
  // Placing the cursor at the end makes the count the smaller of all rows and the visible ones.
  // Six rows with 4 visible give 4, plus 2 for the blank rows above and below the text.
  const auto l = layout(text, text.size(), width, visible);
  const std::size_t v = std::max<std::size_t>(visible, 1);
  const std::size_t shown = std::min(l.rows.size() - l.first_row, v);
  return term::sat_add(term::sat_u16(std::max<std::size_t>(shown, 1)), 2);
}

term::Pos cursor_position(std::string_view text, std::size_t cursor, term::u16 width,
                          term::u16 visible) {
  cursor = clamp_cursor(text, cursor);
  const auto l = layout(text, cursor, width, visible);
  const auto& row = l.rows[l.cursor_row];
  const std::string_view prefix =
      row.start <= cursor ? text.substr(row.start, cursor - row.start) : std::string_view();
  const auto x =
      std::min<std::size_t>(term::text_width(prefix) + 2, width == 0 ? 0 : std::size_t{width} - 1);
  return term::Pos{term::sat_u16(x), term::sat_u16(l.cursor_row - l.first_row)};
}

}  // namespace qb::tui::view::input_layout
