/*
 * Writes a frame as the difference from the one before. render walks the cells row by row, skips
 * those equal to last_, and tracks the terminal's cursor and style so that a move or an SGR
 * sequence is written only when they differ from what the cell needs. It then places or hides the
 * cursor and keeps the frame for the next comparison, which holds only if the output really
 * reaches the screen; otherwise invalidate must be called.
 */
#include "tui/term/renderer.h"

#include <fmt/format.h>

namespace qb::tui::term {

namespace {

// Each parameter brings its own leading semicolon, since sgr has already written the 0. That reset
// also covers the default colour, which adds nothing.
void append_color(std::string& out, const Color& c, bool background) {
  switch (c.kind) {
    case Color::Kind::Default:
      return;
    case Color::Kind::Named: {
      // Gray is the standard palette's seventh colour.
      const int base = c.r == Color::Gray ? 7 : c.r;
      // Red, 1, becomes 31 as foreground and 41 as background.
      fmt::format_to(std::back_inserter(out), ";{}", (background ? 40 : 30) + base);
      return;
    }
    case Color::Kind::Indexed:
      fmt::format_to(std::back_inserter(out), ";{};5;{}", background ? 48 : 38, c.r);
      return;
    case Color::Kind::Rgb:
      fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", background ? 48 : 38, c.r, c.g,
                     c.b);
      return;
  }
}

void move_to(std::string& out, u16 x, u16 y) {
  // The terminal counts from 1 and takes the row first: x 3, y 1 gives ESC [ 2 ; 4 H.
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", unsigned{y} + 1, unsigned{x} + 1);
}

}  // namespace

std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.dim) out += ";2";
  append_color(out, style.fg, false);
  append_color(out, style.bg, true);
  out += 'm';
  return out;
}

void Renderer::render(const Buffer& next, std::optional<Pos> cursor, std::string& out) {
  const bool whole = !valid_ || last_.width() != next.width() || last_.height() != next.height();
  if (whole) {
    out += "\x1b[0m\x1b[2J";
    // A blank buffer matches the cleared screen, so blank cells of the new frame compare equal and
    // are not written.
    last_ = Buffer(next.width(), next.height());
    valid_ = true;
  }
  // Where the terminal's cursor is known to be, and the style it writes with (every frame ends
  // with the default style).
  std::optional<Pos> at;
  Style pen{};
  bool wrote = false;
  for (u16 y = 0; y < next.height(); ++y) {
    for (u16 x = 0; x < next.width(); ++x) {
      const Cell& n = next.at(x, y);
      // The wide character to the left fills this column too.
      if (n.covered) continue;
      const Cell& o = last_.at(x, y);
      if (n == o) continue;
      if (!at || at->x != x || at->y != y) move_to(out, x, y);
      if (pen != n.style) {
        out += sgr(n.style);
        pen = n.style;
      }
      out += n.symbol.empty() ? std::string_view(" ") : std::string_view(n.symbol);
      wrote = true;
      const bool wide = x + 1 < next.width() && next.at(static_cast<u16>(x + 1), y).covered;
      // In 8 columns, a wide character at 6 gives 8, which is the right edge.
      const unsigned after = unsigned{x} + (wide ? 2u : 1u);
      // At the right edge the terminal waits to wrap: its position is not known then.
      if (after >= next.width()) {
        at.reset();
      } else {
        at = Pos{static_cast<u16>(after), y};
      }
    }
  }
  if (pen != Style{}) out += "\x1b[0m";
  if (cursor) {
    // Writing cells has moved the terminal's cursor, so it must be put back even when the wanted
    // position is unchanged.
    if (wrote || !last_cursor_ || *last_cursor_ != *cursor || cursor_hidden_) {
      move_to(out, cursor->x, cursor->y);
    }
    if (cursor_hidden_) {
      out += "\x1b[?25h";
      cursor_hidden_ = false;
    }
  } else if (!cursor_hidden_) {
    out += "\x1b[?25l";
    cursor_hidden_ = true;
  }
  last_cursor_ = cursor;
  last_ = next;
}

}  // namespace qb::tui::term
