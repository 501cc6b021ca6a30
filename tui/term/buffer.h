#pragma once
// A screen of styled cells. A wide character takes two cells: the first holds it, the second is
// marked as covered. Combining characters join the cell before them. Every character goes through
// the sanitiser on its way into a cell.

#include "tui/term/geometry.h"
#include "tui/term/style.h"

#include <string>
#include <string_view>
#include <vector>

namespace qb::tui::term {

struct Cell {
  std::string symbol = " ";  // the character and its combining marks; empty when covered
  Style style{};
  bool covered = false;  // the second column of the wide character to the left

  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(u16 width, u16 height);

  u16 width() const { return width_; }
  u16 height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }

  const Cell& at(u16 x, u16 y) const { return cells_[index(x, y)]; }

  // Every cell blank with the default style.
  void clear();
  // Blanks the cells of `r` (clipped to the buffer) with `style`.
  void fill(const Rect& r, const Style& style = {});
  // Patches `style` over the cells of `r`.
  void set_style(const Rect& r, const Style& style);

  // Draws `text` from (x, y) with `style`, at most `max_width` columns and never past the right
  // edge; returns the columns used. A wide character that does not fit ends the text.
  u16 set_string(u16 x, u16 y, std::string_view text, const Style& style, u16 max_width = 0xFFFF);
  // Draws a line's spans in order (each span's style patched over the line's), then patches the
  // line's style over the rest of the `max_width` columns; returns the columns used by text.
  u16 set_line(u16 x, u16 y, const Line& line, u16 max_width);

  friend bool operator==(const Buffer&, const Buffer&) = default;

 private:
  std::size_t index(u16 x, u16 y) const { return std::size_t{y} * width_ + x; }
  // Makes (x, y) a cell of its own: a wide character that it covers or that covers the cell
  // after it is blanked.
  void detach(u16 x, u16 y);

  u16 width_ = 0;
  u16 height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace qb::tui::term
