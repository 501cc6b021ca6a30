/*
 * Draws UTF-8 text and styles into a grid stored row by row, keeping two-column characters whole.
 * Lines are drawn span by span through the string routine. That routine and the fill detach a cell
 * before overwriting it, so no half of a wide character remains; restyling leaves symbols alone
 * and needs no detach. Rectangles are clipped by intersection and text by a column limit, which
 * keeps cell indexes in range.
 */
#include "tui/term/buffer.h"

#include "core/text/unicode.h"
#include "tui/term/sanitize.h"
#include "tui/term/width.h"

namespace qb::tui::term {

// Widened before multiplying, since 65535 * 65535 doesn't fit in an int.
Buffer::Buffer(u16 width, u16 height)
    : width_(width), height_(height), cells_(std::size_t{width} * height) {}

void Buffer::clear() {
  for (auto& c : cells_) {
    c.symbol.assign(1, ' ');
    c.style = {};
    c.covered = false;
  }
}

void Buffer::fill(const Rect& r, const Style& style) {
  const auto a = r.intersect(area());
  for (u16 y = a.y; y < a.bottom(); ++y) {
    for (u16 x = a.x; x < a.right(); ++x) {
      detach(x, y);
      auto& c = cells_[index(x, y)];
      c.symbol.assign(1, ' ');
      c.style = style;
      c.covered = false;
    }
  }
}

void Buffer::set_style(const Rect& r, const Style& style) {
  const auto a = r.intersect(area());
  for (u16 y = a.y; y < a.bottom(); ++y) {
    for (u16 x = a.x; x < a.right(); ++x) {
      auto& c = cells_[index(x, y)];
      c.style = c.style.patched(style);
    }
  }
}

// With a wide character in columns 4 and 5, detaching 5 blanks column 4, and detaching 4 turns
// column 5 into a blank of its own. The cell itself keeps its old content, so the caller must
// rewrite it next.
void Buffer::detach(u16 x, u16 y) {
  auto& c = cells_[index(x, y)];
  if (c.covered && x > 0) {
    auto& left = cells_[index(static_cast<u16>(x - 1), y)];
    left.symbol.assign(1, ' ');
  }
  if (!c.covered && x + 1 < width_) {
    auto& next = cells_[index(static_cast<u16>(x + 1), y)];
    if (next.covered) {
      next.covered = false;
      next.symbol.assign(1, ' ');
    }
  }
}

u16 Buffer::set_string(u16 x, u16 y, std::string_view text, const Style& style, u16 max_width) {
  if (y >= height_ || x >= width_) return 0;
  // At x 78 in 80 columns the default width saturates to 65535, and the limit becomes 80.
  const u16 limit = std::min<u16>(width_, sat_add(x, max_width));
  u16 col = x;
  // The cell the last drawn character went into, for combining characters after it.
  std::size_t last = static_cast<std::size_t>(-1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto s = text::scalar_at(text, pos);
    pos += s.length;
    const char32_t ch = sanitize_char(s.value);
    const int w = char_width(ch);
    if (w == 0) {
      // A combining mark is dropped when this call has drawn nothing yet.
      if (last != static_cast<std::size_t>(-1)) text::append_utf8(cells_[last].symbol, ch);
      continue;
    }
    // With limit 80 and column 79, a wide character would reach 81, so drawing stops.
    if (col + w > limit) break;
    detach(col, y);
    // The second column may hold the first half of another wide character, whose other half must
    // be freed.
    if (w == 2) detach(static_cast<u16>(col + 1), y);
    auto& cell = cells_[index(col, y)];
    cell.symbol.clear();
    text::append_utf8(cell.symbol, ch);
    cell.style = style;
    cell.covered = false;
    last = index(col, y);
    if (w == 2) {
      auto& second = cells_[index(static_cast<u16>(col + 1), y)];
      second.symbol.clear();
      second.style = style;
      second.covered = true;
    }
    col = static_cast<u16>(col + w);
  }
  return static_cast<u16>(col - x);
}

u16 Buffer::set_line(u16 x, u16 y, const Line& line, u16 max_width) {
  if (y >= height_ || x >= width_) return 0;
  u16 used = 0;
  for (const auto& span : line.spans) {
    if (used >= max_width) break;
    used = sat_add(used, set_string(sat_add(x, used), y, span.text, line.style.patched(span.style),
                                    sat_sub(max_width, used)));
  }
  // A default line style leaves the cells after the text untouched.
  if (line.style != Style{}) {
    set_style(Rect{sat_add(x, used), y, sat_sub(max_width, used), 1}, line.style);
  }
  return used;
}

}  // namespace qb::tui::term
