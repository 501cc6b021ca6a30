#include "tui/view/render_frame.h"

#include <gtest/gtest.h>

namespace qb::tui::view::render {
namespace {

using term::Buffer;
using term::Line;
using term::Pos;
using term::Rect;
using term::Span;

std::string row_text(const Buffer& b, term::u16 y) {
  std::string out;
  for (term::u16 x = 0; x < b.width(); ++x) {
    if (!b.at(x, y).covered) out += b.at(x, y).symbol;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int find_row(const Buffer& b, std::string_view needle) {
  for (term::u16 y = 0; y < b.height(); ++y) {
    if (row_text(b, y).find(needle) != std::string::npos) return y;
  }
  return -1;
}

struct Screen {
  input::InputState input;
  std::vector<TranscriptEntry> transcript;
  FrameState state;
  Screen() {
    state.input = &input;
    state.wide_logo = {Line({Span{"WIDE-LOGO"}})};
    state.compact_logo = {Line({Span{"LOGO"}})};
    state.context_line = Line({Span{"context"}});
    state.tip_line = Line({Span{"tip"}});
    state.version_line = Line({Span{"v1"}});
    state.header = [](Buffer& b, Rect r) { b.set_string(r.x, r.y, "HEADER", {}); };
    state.footer = [](Buffer& b, Rect r) { b.set_string(r.x, r.y, "FOOTER", {}); };
  }
  std::optional<Pos> draw(Buffer& b) {
    state.transcript = transcript;
    return render::draw(b, state);
  }
};

TEST(Frame, ChatStartsWithTheFirstExchange) {
  std::vector<TranscriptEntry> t = {{TranscriptKind::Notice, "system note", {}}};
  EXPECT_FALSE(chat_has_started(false, false, false, t));
  EXPECT_TRUE(chat_has_started(false, true, false, t));
  EXPECT_TRUE(chat_has_started(false, false, true, t));
  t.push_back({TranscriptKind::User, "hi", {}});
  EXPECT_TRUE(chat_has_started(false, false, false, t));
}

TEST(Frame, WelcomeScreenGeometry) {
  struct Case {
    term::u16 width;
    const char* logo;
    Pos cursor;
  } cases[] = {
      // 83 columns pad to 79: the compact logo. Input box 76 wide at x = 2 + (79 - 76) / 2.
      {83, "LOGO", {3 + 5, 0}},
      {84, "WIDE-LOGO", {4 + 5, 0}},
      // 20 columns: the box stays 24 wide from the padded left edge, past the right edge.
      {20, "LOGO", {2 + 5, 0}},
  };
  for (const auto& c : cases) {
    Screen s;
    Buffer b(c.width, 24);
    const auto cursor = s.draw(b);
    const int logo_row = find_row(b, c.logo);
    ASSERT_GE(logo_row, 0) << c.width;
    // Logo 1 row, input 3 rows, 5 more: 9 rows centred in 24 gives y0 = 7.
    EXPECT_EQ(logo_row, 7) << c.width;
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->x, c.cursor.x) << c.width;
    EXPECT_EQ(cursor->y, 7 + 1 + 1 + 1) << c.width;  // box at y0 + L + 1, text one row lower
    EXPECT_EQ(find_row(b, "\u203a type a"), 10) << c.width;
    EXPECT_EQ(find_row(b, "context"), 7 + 1 + 3 + 2) << c.width;
    EXPECT_EQ(find_row(b, "tip"), 7 + 1 + 3 + 4) << c.width;
    EXPECT_EQ(find_row(b, "v1"), 23) << c.width;
    EXPECT_EQ(find_row(b, "HEADER"), -1) << c.width;
  }
}

TEST(Frame, WorkingScreenGeometry) {
  Screen s;
  s.transcript = {{TranscriptKind::User, "hello", {}}, {TranscriptKind::Agent, "answer", {}}};
  s.state.chat_started = true;
  s.state.turn_elapsed = std::chrono::milliseconds(2500);
  s.state.activity = "Thought: pondering";
  Buffer b(60, 20);
  const auto cursor = s.draw(b);
  EXPECT_EQ(find_row(b, "HEADER"), 0);
  EXPECT_EQ(
      row_text(b, 4), "  " + [] {
        std::string r;
        for (int i = 0; i < 56; ++i) r += "\u2500";
        return r;
      }());
  EXPECT_EQ(b.at(2, 4).style, term::styles::dim);
  EXPECT_EQ(find_row(b, "FOOTER"), 18);
  // Body rows 5..17: the input box takes its last 3 rows (15..17), a gap row at 14, the chat
  // area rows 5..13; its five lines start at its top.
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (Pos{2 + 1 + 2 + 2, 16}));
  EXPECT_EQ(row_text(b, 5), "    hello");
  EXPECT_EQ(row_text(b, 9), "  \u2819 Thinking (2s \u00b7 esc to interrupt)");
  EXPECT_EQ(find_row(b, "\u2022 answer"), 7);
  EXPECT_EQ(row_text(b, 10), "");
  EXPECT_EQ(b.at(2, 15).symbol, "\u258c");
  EXPECT_EQ(b.at(3, 15).style.bg, term::styles::kHighlightBg);
}

TEST(Frame, PopupBoxSizes) {
  EXPECT_EQ(popup_box_height(30, 40), 29);
  EXPECT_EQ(popup_box_height(30, 3), 15);
  EXPECT_EQ(popup_box_height(8, 3), 6);
  EXPECT_EQ(popup_box_height(0, 3), 0);
  EXPECT_EQ(popup_list_rows(30, false), 12);
  EXPECT_EQ(popup_list_rows(30, true), 11);
  EXPECT_EQ(popup_list_rows(2, true), 1);

  Screen s;
  s.state.popup_lines = [](term::u16 rows) {
    std::vector<Line> lines;
    for (term::u16 i = 0; i < rows; ++i) lines.push_back(Line({Span{"row " + std::to_string(i)}}));
    return lines;
  };
  Buffer b(40, 37);         // body of 30 rows
  EXPECT_FALSE(s.draw(b));  // no input box, no cursor
  EXPECT_EQ(find_row(b, "\u256d"), 5 + 30 - 15);
  EXPECT_EQ(find_row(b, "\u2570"), 5 + 30 - 1);
  EXPECT_EQ(find_row(b, "row 11"), 5 + 30 - 15 + 12);
  EXPECT_EQ(find_row(b, "row 12"), -1);
  EXPECT_EQ(b.at(2, 21).symbol, "\u2502");  // the box spans the padded body
}

TEST(Frame, SpinnerFramesAndWords) {
  struct Case {
    long ms;
    std::string_view activity;
    std::string text;
  } cases[] = {
      {0, "", "\u280b Working (0s \u00b7 esc to interrupt)"},
      {79, "", "\u280b Working (0s \u00b7 esc to interrupt)"},
      {80, "Thought", "\u2819 Working (0s \u00b7 esc to interrupt)"},
      {800, "Thought: x", "\u280b Thinking (0s \u00b7 esc to interrupt)"},
      {61'520, "Thought:", "\u280f Thinking (61s \u00b7 esc to interrupt)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spinner_line(std::chrono::milliseconds(c.ms), c.activity).text(), c.text) << c.ms;
  }
}

TEST(Frame, CommandPopupAboveTheInput) {
  input::InputState in;
  in.input = "/";
  in.menu_index = 10;
  Buffer b(60, 30);
  const auto r = command_popup(b, in, Rect{2, 25, 56, 3});
  ASSERT_TRUE(r);
  // Title and 8 rows in borders: 11 rows, leaving one empty row above the box.
  EXPECT_EQ(*r, (Rect{2, 13, 56, 11}));
  EXPECT_EQ(row_text(b, 14), "  \u2502 commands" + std::string(45, ' ') + "\u2502");
  // Rows 4..11 of the twelve: /agent first, /help last, /cancel selected; a name longer than
  // the column is not cut.
  EXPECT_EQ(find_row(b, "\u2502   /agent    choose agent"), 15);
  EXPECT_EQ(find_row(b, "\u2502   /workspaces choose workspace"), 17);
  EXPECT_EQ(find_row(b, "\u2502 \u203a /cancel   interrupt the current turn"), 21);
  EXPECT_EQ(find_row(b, "/help"), 22);
  EXPECT_EQ(find_row(b, "/settings"), -1);
  EXPECT_EQ(row_text(b, 24), "");

  // No room: a box on row 2 leaves one row.
  Buffer small(60, 10);
  EXPECT_FALSE(command_popup(small, in, Rect{2, 2, 56, 3}));
  // Not a command prefix: nothing.
  in.input = "/x";
  EXPECT_FALSE(command_popup(b, in, Rect{2, 25, 56, 3}));
}

TEST(Frame, InputBoxCursorAndRows) {
  input::InputState in;
  Buffer b(40, 8);
  EXPECT_EQ(input_box(b, in, Rect{0, 0, 40, 3}), (Pos{1 + 2 + 2, 1}));
  EXPECT_EQ(row_text(b, 1), "\u258c  \u203a type a message, or /command");
  in.input = "1\n2\n3\n4\n5";
  in.cursor = in.input.size();
  EXPECT_EQ(input_box_height(in, 30), 6);
  Buffer c(30, 8);
  EXPECT_EQ(input_box(c, in, Rect{0, 0, 30, 6}), (Pos{1 + 2 + 3, 4}));
  EXPECT_EQ(row_text(c, 1), "\u258c    2");
  EXPECT_EQ(row_text(c, 4), "\u258c    5");
  // Narrow boxes have no padding.
  EXPECT_EQ(input_text_width(4), 3);
  EXPECT_EQ(input_text_width(0), 1);
  EXPECT_EQ(input_text_width(5), 1);
}

}  // namespace
}  // namespace qb::tui::view::render
