/*
 * Exercises the editing, history, command-menu and key-dispatch functions on a plain InputState.
 * The table tests build a fresh state per case, run one operation or handle_key on it, and compare
 * the resulting text and cursor. Cursors are byte offsets, so the cases with two-byte characters
 * show whether a step counts bytes or characters. The history and menu tests run sequences
 * instead, in which a step relies on the state left by the ones before it.
 */
#include "tui/view/input_editor.h"

#include <gtest/gtest.h>

namespace qb::tui::view::input {
namespace {

using term::char_key;
using term::key;
using term::KeyCode;

// Stores the cursor exactly as given, without clamping, so a case can start inside a multi-byte
// character. The history and menu fields keep their defaults.
InputState at(std::string text, std::size_t cursor) {
  InputState s;
  s.input = std::move(text);
  s.cursor = cursor;
  return s;
}

// Vertical moves carry a column counted in characters, cut to the length of the target line. In
// "abc\nabcdef" byte 9 is column 5 of the second line, and the first line has only 3 characters,
// so Up lands on 3. With three two-byte characters above "abc", byte 9 is column 2, which is byte
// 4 of the first line.
TEST(InputEditor, EditsAndMovesByCharactersAndWords) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cursor;
    // The operations are called directly here, bypassing handle_key, so a failure points at the
    // operation and not at the key mapping.
    void (*op)(InputState&);
    std::string want_text;
    std::size_t want_cursor;
  } cases[] = {
      {"backspace removes both bytes of a character", "\u00e9", 2, backspace, "", 0},
      {"backspace at the start", "ab", 0, backspace, "ab", 0},
      {"left over a two-byte character", "a\u00e9", 3, left, "a\u00e9", 1},
      {"right stays at the end", "ab", 2, right, "ab", 2},
      {"a cursor inside a character moves to its start first", "a\u00e9b", 2, erase, "ab", 1},
      {"delete at the end", "ab", 2, erase, "ab", 2},
      {"Ctrl+W takes the space after the cursor", "foo bar baz", 7, delete_word_back, "foo baz", 4},
      {"Ctrl+W at the first word keeps the space", "bar baz", 3, delete_word_back, " baz", 0},
      {"Ctrl+W with trailing spaces", "foo bar   ", 10, delete_word_back, "foo ", 4},
      {"Ctrl+W with only spaces before", "   x", 3, delete_word_back, "x", 0},
      {"Ctrl+K cuts at the cursor", "hello world", 5, delete_to_end, "hello", 5},
      {"Alt+Right skips spaces then a word", "  foo bar", 0, word_right, "  foo bar", 5},
      {"Alt+Left to the start of the last word", "foo bar ", 8, word_left, "foo bar ", 4},
      {"Alt+Left over spaces only", "   ", 3, word_left, "   ", 0},
      {"Up on a second line keeps the column", "abc\nabcdef", 9, up, "abc\nabcdef", 3},
      {"Up on the first line of two", "abc\ndef", 1, up, "abc\ndef", 1},
      {"Down to a shorter line", "abcdef\nab", 5, down, "abcdef\nab", 9},
      {"Up counts characters, not bytes", "\u00e9\u00e9\u00e9\nabc", 9, up,
       "\u00e9\u00e9\u00e9\nabc", 4},
      {"Up in the middle of one line does nothing", "abc", 1, up, "abc", 1},
  };
  for (const auto& c : cases) {
    // The state is copied from the case and changed in place, so no case sees the result of
    // another.
    auto s = at(c.text, c.cursor);
    c.op(s);
    EXPECT_EQ(s.input, c.want_text) << c.name;
    EXPECT_EQ(s.cursor, c.want_cursor) << c.name;
  }
}

TEST(InputEditor, PasteTurnsCarriageReturnsIntoLineFeeds) {
  auto s = at("[]", 1);
  // The CR LF pair becomes a single line feed and so does the lone CR. Five bytes remain of the
  // six pasted, which moves the cursor from 1 to 6.
  insert(s, "a\r\nb\rc");
  EXPECT_EQ(s.input, "[a\nb\nc]");
  EXPECT_EQ(s.cursor, 6u);
}

TEST(InputEditor, HistoryBrowsingKeepsTheDraft) {
  InputState s;
  // Five pushes leave three entries: " two " is stored without its outer spaces, the following
  // "two" then equals the newest entry and is dropped, and the empty line is not stored.
  for (const char* line : {"one", " two ", "two", "", "three"}) push_history(s, line);
  EXPECT_EQ(s.history, (std::deque<std::string>{"one", "two", "three"}));
  s.input = "abc";
  s.cursor = 3;
  // The first step up saves the unsent text in history_draft before the newest entry replaces it.
  up(s);
  EXPECT_EQ(s.input, "three");
  EXPECT_EQ(s.history_draft, "abc");
  up(s);
  up(s);
  up(s);  // the oldest stays
  EXPECT_EQ(s.input, "one");
  // Positions count from the oldest entry, so 0 still means browsing and the next down moves on to
  // "two".
  EXPECT_EQ(s.history_pos, 0u);
  down(s);
  EXPECT_EQ(s.input, "two");
  down(s);
  // Going down past the newest entry, "three", brings the draft back with its cursor, and both the
  // position and the saved draft are cleared.
  down(s);
  EXPECT_EQ(s.input, "abc");
  EXPECT_EQ(s.cursor, 3u);
  EXPECT_FALSE(s.history_pos);
  EXPECT_EQ(s.history_draft, "");
  down(s);  // not browsing: nothing
  EXPECT_EQ(s.input, "abc");

  // Any edit ends browsing; moving does not.
  up(s);
  handle_key(s, key(KeyCode::Home));
  EXPECT_TRUE(s.history_pos);
  handle_key(s, char_key(U'x'));
  EXPECT_FALSE(s.history_pos);

  InputState many;
  for (int i = 0; i < 201; ++i) push_history(many, "line " + std::to_string(i));
  EXPECT_EQ(many.history.size(), 200u);
  EXPECT_EQ(many.history.front(), "line 1");
}

TEST(InputEditor, CommandMenuSelectionAndAcceptance) {
  // "/s" offers three rows, /status, /settings and /sessions in that order, so the valid indexes
  // are 0 to 2.
  auto s = at("/s", 2);
  EXPECT_TRUE(menu_open(s));
  menu_prev(s);
  EXPECT_EQ(s.menu_index, 2u);  // from the first row to the last
  menu_next(s);
  EXPECT_EQ(s.menu_index, 0u);  // from the last row to the first
  menu_next(s);
  // Index 1 is /settings. Tab adds a space after the name, and that space closes the menu because
  // the text is no longer a command prefix.
  EXPECT_EQ(handle_key(s, key(KeyCode::Tab)), KeyAction::None);
  EXPECT_EQ(s.input, "/settings ");
  EXPECT_EQ(s.cursor, s.input.size());
  EXPECT_FALSE(menu_open(s));

  auto re = at("/re", 3);
  handle_key(re, key(KeyCode::Tab));
  EXPECT_EQ(re.input, "/resume ");

  // Enter accepts without the space and submits.
  auto st = at("/st", 3);
  EXPECT_EQ(handle_key(st, key(KeyCode::Enter)), KeyAction::Submit);
  EXPECT_EQ(st.input, "/status");
  // A selection beyond the rows is clamped to the last one.
  auto c = at("/c", 2);
  // "/c" has two rows, so index 9 falls back to 1, which is /cancel. The false argument leaves out
  // the trailing space.
  c.menu_index = 9;
  accept_menu(c, false);
  EXPECT_EQ(c.input, "/cancel");
}

TEST(InputEditor, KeyTable) {
  constexpr term::Modifiers kCtrl{.ctrl = true};
  constexpr term::Modifiers kAlt{.alt = true};
  constexpr term::Modifiers kShift{.shift = true};
  struct Case {
    // Keys that scroll, cancel or submit show up only in the returned action here; the text and
    // cursor stay as they were.
    const char* name;
    term::KeyEvent key;
    std::string want_text;
    std::size_t want_cursor;
    KeyAction action;
  } cases[] = {
      {"Shift+Enter breaks the line", key(KeyCode::Enter, kShift), "ab\ncd", 3, KeyAction::None},
      {"Alt+Enter breaks the line", key(KeyCode::Enter, kAlt), "ab\ncd", 3, KeyAction::None},
      {"Enter submits", key(KeyCode::Enter), "abcd", 2, KeyAction::Submit},
      {"Ctrl+A", char_key(U'a', kCtrl), "abcd", 0, KeyAction::None},
      {"Ctrl+E upper case", char_key(U'E', kCtrl), "abcd", 4, KeyAction::None},
      {"Ctrl+U", char_key(U'u', kCtrl), "", 0, KeyAction::None},
      {"Ctrl+K", char_key(U'k', kCtrl), "ab", 2, KeyAction::None},
      {"other Ctrl letters do nothing", char_key(U'x', kCtrl), "abcd", 2, KeyAction::None},
      {"a letter is typed", char_key(U'Z'), "abZcd", 3, KeyAction::None},
      {"Alt+letter is typed too", char_key(U'q', kAlt), "abqcd", 3, KeyAction::None},
      {"PageUp", key(KeyCode::PageUp), "abcd", 2, KeyAction::ScrollUp},
      {"PageDown", key(KeyCode::PageDown), "abcd", 2, KeyAction::ScrollDown},
      {"Esc", key(KeyCode::Esc), "abcd", 2, KeyAction::CancelOrClear},
      {"Tab without a menu", key(KeyCode::Tab), "abcd", 2, KeyAction::None},
      {"Insert", key(KeyCode::Insert), "abcd", 2, KeyAction::None},
      {"BackTab", key(KeyCode::BackTab, kShift), "abcd", 2, KeyAction::None},
      {"Alt+Left", key(KeyCode::Left, kAlt), "abcd", 0, KeyAction::None},
  };
  for (const auto& c : cases) {
    // The cursor sits in the middle so that cuts to the left and to the right give different
    // results. The text has no leading slash, so no menu is open and Enter and Tab take their
    // plain paths.
    auto s = at("abcd", 2);
    EXPECT_EQ(handle_key(s, c.key), c.action) << c.name;
    EXPECT_EQ(s.input, c.want_text) << c.name;
    EXPECT_EQ(s.cursor, c.want_cursor) << c.name;
  }
}

}  // namespace
}  // namespace qb::tui::view::input
