/*
 * Checks the cell buffer and the renderer's exact output bytes. The buffer tests show how wide and
 * combining characters share columns, which the renderer relies on when it works out where the
 * cursor stands after a write. The renderer tests compare whole strings, so a superfluous move or
 * style change fails just as a missing one does.
 */
#include "tui/term/renderer.h"

#include <gtest/gtest.h>

namespace qb::tui::term {
namespace {

// Covered cells are left out, so a wide character appears once although it takes two columns.
std::string row_text(const Buffer& b, u16 y) {
  std::string out;
  for (u16 x = 0; x < b.width(); ++x) {
    if (!b.at(x, y).covered) out += b.at(x, y).symbol;
  }
  return out;
}

TEST(Buffer, WideAndCombiningCharactersTakeTheirColumns) {
  Buffer b(6, 1);
  // The columns add up to 5: a takes 1, the wide character 2, e with its accent 1 and b 1.
  EXPECT_EQ(b.set_string(0, 0, "a\u4e2de\u0301b", styles::bold), 5);
  EXPECT_EQ(row_text(b, 0), "a\u4e2de\u0301b ");
  EXPECT_TRUE(b.at(2, 0).covered);
  EXPECT_EQ(b.at(3, 0).symbol, "e\u0301");

  // Writing over either half of a wide character blanks the other half.
  b.set_string(2, 0, "x", {});
  EXPECT_EQ(row_text(b, 0), "a xe\u0301b ");
  b.set_string(0, 0, "\u6587", {});
  b.set_string(0, 0, "y", {});
  EXPECT_EQ(row_text(b, 0), "y xe\u0301b ");
  EXPECT_FALSE(b.at(1, 0).covered);

  // A wide character that does not fit the last column is not drawn, nor anything after it.
  Buffer edge(3, 1);
  // One column is left after "ab" and the wide character needs two, so drawing ends at 2 and the c
  // is not drawn either.
  EXPECT_EQ(edge.set_string(0, 0, "ab\u4e2dc", {}), 2);
  EXPECT_EQ(row_text(edge, 0), "ab ");
  // Controls are drawn as U+FFFD, never as bytes that reach the terminal.
  Buffer ctl(4, 1);
  ctl.set_string(0, 0, "\x1b[2J", {});
  EXPECT_EQ(row_text(ctl, 0), "\ufffd[2J");
}

TEST(Buffer, LineStyleFillsTheRestOfTheRow) {
  Buffer b(6, 1);
  Line line({Span{"ab", styles::bold}}, styles::band);
  // Width 4 from column 1 covers columns 1 to 4. The text ends after two columns, and the line's
  // style reaches on to column 4.
  EXPECT_EQ(b.set_line(1, 0, line, 4), 2);
  EXPECT_EQ(b.at(0, 0).style, Style{});
  // The span's bold is patched over the band, whose background stays.
  EXPECT_EQ(b.at(1, 0).style, (Style{{}, styles::kHighlightBg, true, false}));
  EXPECT_EQ(b.at(4, 0).style, styles::band);
  EXPECT_EQ(b.at(5, 0).style, Style{});
}

TEST(Renderer, FirstFrameClearsThenWritesOnlyNonBlankCells) {
  Renderer r;
  Buffer b(5, 2);
  b.set_string(1, 0, "hi", styles::fg(Color::Red));
  b.set_string(0, 1, "\u4e2d!", styles::accent_bold);
  std::string out;
  r.render(b, Pos{3, 1}, out);
  // The i follows the h without a move or a new style. The second row needs both, and the default
  // style is set again before the cursor is placed.
  EXPECT_EQ(out,
            "\x1b[0m\x1b[2J"
            "\x1b[1;2H\x1b[0;31mhi"
            "\x1b[2;1H\x1b[0;1;38;2;0;194;168m\u4e2d!"
            "\x1b[0m"
            "\x1b[2;4H");
}

TEST(Renderer, LaterFramesWriteTheChangedCellsOnly) {
  Renderer r;
  Buffer b(8, 2);
  b.set_string(0, 0, "abcdefgh", {});
  std::string out;
  r.render(b, std::nullopt, out);
  EXPECT_TRUE(out.ends_with("\x1b[?25l"));

  // The steps build on one another: all share one renderer and one buffer, so each expected string
  // depends on the steps before it and their order matters.
  struct Step {
    const char* name;
    void (*change)(Buffer&);
    std::optional<Pos> cursor;
    std::string_view bytes;
  } steps[] = {
      {"idle", [](Buffer&) {}, std::nullopt, ""},
      {"one cell", [](Buffer& x) { x.set_string(2, 0, "X", {}); }, std::nullopt, "\x1b[1;3HX"},
      {"adjacent cells need no move", [](Buffer& x) { x.set_string(4, 1, "yz", {}); }, std::nullopt,
       "\x1b[2;5Hyz"},
      {"a style change",
       [](Buffer& x) {
         // Only the style changes, yet the letter has to be sent again for the terminal to show
         // it.
         x.set_style(Rect{0, 0, 1, 1}, styles::dim);
       },
       std::nullopt, "\x1b[1;1H\x1b[0;2ma\x1b[0m"},
      {"cursor shown", [](Buffer&) {}, Pos{1, 1}, "\x1b[2;2H\x1b[?25h"},
      {"cursor still", [](Buffer&) {}, Pos{1, 1}, ""},
      {"a wide character over two cells", [](Buffer& x) { x.set_string(6, 0, "\u4e2d", {}); },
       Pos{1, 1}, "\x1b[1;7H\u4e2d\x1b[2;2H"},
      {"a narrow one over its first half", [](Buffer& x) { x.set_string(6, 0, "q", {}); },
       Pos{1, 1}, "\x1b[1;7Hq \x1b[2;2H"},
  };
  for (const auto& s : steps) {
    s.change(b);
    std::string bytes;
    // A cursor that stays put costs no bytes in an idle frame but is placed again after cells were
    // written. In the last step the q is followed by a space, which clears the freed right half.
    r.render(b, s.cursor, bytes);
    EXPECT_EQ(bytes, s.bytes) << s.name;
  }
}

TEST(Renderer, ResizedFrameIsWrittenWhole) {
  Renderer r;
  std::string out;
  r.render(Buffer(4, 1), std::nullopt, out);
  out.clear();
  Buffer bigger(6, 1);
  bigger.set_string(5, 0, "z", {});
  r.render(bigger, std::nullopt, out);
  // The five blank cells are skipped, so the first move goes to column 6. The cursor was hidden by
  // the earlier frame and is not hidden again.
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;6Hz");
  // After the right edge the cursor position is not trusted: the next cell moves explicitly.
  Buffer two(3, 2);
  two.set_string(0, 0, "abc", {});
  two.set_string(0, 1, "d", {});
  out.clear();
  Renderer r2;
  r2.render(two, std::nullopt, out);
  // "abc" fills all three columns, so the d gets a move of its own.
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1Habc\x1b[2;1Hd\x1b[?25l");
}

TEST(Renderer, SgrCoversEveryColourKind) {
  EXPECT_EQ(sgr({}), "\x1b[0m");
  // Gray has the value 8 but is written as 37, colour 7.
  EXPECT_EQ(sgr(Style{Color::named(Color::Gray), Color::named(Color::Green), true, true}),
            "\x1b[0;1;2;37;42m");
  EXPECT_EQ(sgr(styles::band), "\x1b[0;48;5;254m");
  EXPECT_EQ(sgr(styles::fg(Color::Yellow)), "\x1b[0;33m");
}

}  // namespace
}  // namespace qb::tui::term
