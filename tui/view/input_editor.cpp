/*
 * Edits the chat line held in an `InputState`. `handle_key` turns a key press into one of the
 * editing, movement, history or menu functions and returns what the screen still has to do.
 * Functions that depend on the cursor pass it through `norm` first, since offsets into the UTF-8
 * text must sit on a character start. Changes to the text go through `edited`, which ends history
 * browsing and resets the menu selection; recalling a history line bypasses it so that browsing
 * can go on.
 */
#include "tui/view/input_editor.h"

#include "core/text/unicode.h"
#include "tui/view/command_menu.h"
#include "tui/view/input_layout.h"

#include <algorithm>

namespace qb::tui::view::input {

namespace {

bool is_space_at(std::string_view t, std::size_t pos) {
  return pos < t.size() && text::is_unicode_whitespace(text::scalar_at(t, pos).value);
}

// The start of the character that ends at `pos`.
std::size_t prev_char(std::string_view t, std::size_t pos) {
  if (pos == 0) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: after a two-byte "é" at
  // offset 0, position 2 gives 0.
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t next_char(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return t.size();
  return pos + text::scalar_at(t, pos).length;
}

std::size_t norm(InputState& s) {
  s.cursor = input_layout::clamp_cursor(s.input, s.cursor);
  return s.cursor;
}

// A change of the text: history browsing ends and the menu selection goes back to the top.
void edited(InputState& s) {
  s.history_pos.reset();
  s.menu_index = 0;
}

// Skips the white space left of the cursor, then the word before it. In "foo bar  " with the
// cursor at 9, `end` stops at 7 and the result is 4.
std::size_t word_left_of(std::string_view t, std::size_t cursor) {
  std::size_t end = cursor;
  while (end > 0) {
    const auto p = prev_char(t, end);
    if (!is_space_at(t, p)) break;
    end = p;
  }
  if (end == 0) return 0;
  std::size_t start = end;
  while (start > 0) {
    const auto p = prev_char(t, start);
    if (is_space_at(t, p)) break;
    start = p;
  }
  return start;
}

// Counts characters, not screen columns, so a wide character counts as one when the cursor moves
// between lines.
std::size_t chars_between(std::string_view t, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t p = from; p < to; p = next_char(t, p)) ++n;
  return n;
}

// Moves the cursor to the line starting at `line_start` (ending at `line_end`) at `column`
// characters, not past its end.
std::size_t at_column(std::string_view t, std::size_t line_start, std::size_t line_end,
                      std::size_t column) {
  std::size_t p = line_start;
  for (std::size_t i = 0; i < column && p < line_end; ++i) p = next_char(t, p);
  return std::min(p, line_end);
}

std::size_t line_start_of(std::string_view t, std::size_t pos) {
  // Searching from `pos - 1` leaves out a newline at `pos` itself, which belongs to the line it
  // ends.
  const auto nl = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t line_end_of(std::string_view t, std::size_t pos) {
  const auto nl = t.find('\n', pos);
  return nl == std::string_view::npos ? t.size() : nl;
}

// Up and Down walk the history only from the end of a single-line text; elsewhere they move
// between lines. The cursor must be normalised before this comparison.
bool browses_history(const InputState& s) {
  return s.cursor == s.input.size() && s.input.find('\n') == std::string::npos;
}

std::size_t menu_rows(const InputState& s) {
  const auto m = command_menu::matches(s.input);
  return m ? m->size() : 0;
}

}  // namespace

void insert(InputState& s, std::string_view text) {
  edited(s);
  const auto at = norm(s);
  std::string clean;
  clean.reserve(text.size());
  // Turns CR and CRLF into a single LF, so "a\r\nb\rc" goes in as three lines and the rest of the
  // editor only has to look for '\n'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      clean += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      clean += text[i];
    }
  }
  s.input.insert(at, clean);
  // Advances by the cleaned length, which is shorter than `text` when a CRLF was folded.
  s.cursor = at + clean.size();
}

void backspace(InputState& s) {
  edited(s);
  const auto at = norm(s);
  if (at == 0) return;
  const auto start = prev_char(s.input, at);
  s.input.erase(start, at - start);
  s.cursor = start;
}

void erase(InputState& s) {
  edited(s);
  const auto at = norm(s);
  if (at >= s.input.size()) return;
  s.input.erase(at, next_char(s.input, at) - at);
}

void delete_word_back(InputState& s) {
  edited(s);
  const auto at = norm(s);
  const auto start = word_left_of(s.input, at);
  auto stop = at;
  // Removing a word from the middle takes the space after it too: "a b c" with the cursor at 3
  // becomes "a c", not "a  c". At the start of the text that space stays.
  if (start != 0 && is_space_at(s.input, at)) stop = next_char(s.input, at);
  s.input.erase(start, stop - start);
  s.cursor = start;
}

void delete_to_end(InputState& s) {
  edited(s);
  // Cuts everything after the cursor, later lines included. `norm` also stores the clamped cursor,
  // which is then the new end.
  s.input.resize(norm(s));
}

void clear(InputState& s) {
  s.input.clear();
  s.cursor = 0;
  edited(s);
}

void left(InputState& s) {
  s.cursor = prev_char(s.input, norm(s));
}
void right(InputState& s) {
  s.cursor = next_char(s.input, norm(s));
}
void home(InputState& s) {
  s.cursor = 0;
}
void end(InputState& s) {
  s.cursor = s.input.size();
}

void word_left(InputState& s) {
  s.cursor = word_left_of(s.input, norm(s));
}

void word_right(InputState& s) {
  auto p = norm(s);
  while (p < s.input.size() && is_space_at(s.input, p)) p = next_char(s.input, p);
  while (p < s.input.size() && !is_space_at(s.input, p)) p = next_char(s.input, p);
  s.cursor = p;
}

void up(InputState& s) {
  const auto at = norm(s);
  if (browses_history(s)) {
    // An unset `history_pos` does not equal 0, so this stops only at the oldest line or when there
    // is no history.
    if (s.history.empty() || s.history_pos == std::size_t{0}) return;
    if (!s.history_pos) {
      // The first step back saves the unsent text and starts one past the newest line. With three
      // lines, the decrement below then shows index 2.
      s.history_draft = s.input;
      s.history_pos = s.history.size();
    }
    s.history_pos = *s.history_pos - 1;
    s.input = s.history[*s.history_pos];
    s.cursor = s.input.size();
    return;
  }
  const auto start = line_start_of(s.input, at);
  if (start == 0) return;
  const auto column = chars_between(s.input, start, at);
  // `start - 1` is the newline that ends the previous line. In "ab\ncdef" with the cursor at 7,
  // the column is 4, the previous line runs from 0 to 2, and the cursor stops at 2.
  const auto prev_start = line_start_of(s.input, start - 1);
  s.cursor = at_column(s.input, prev_start, start - 1, column);
}

void down(InputState& s) {
  const auto at = norm(s);
  if (browses_history(s)) {
    // Without browsing there is no saved draft, and going on would replace the typed text with an
    // empty one.
    if (!s.history_pos) return;
    if (*s.history_pos + 1 < s.history.size()) {
      s.history_pos = *s.history_pos + 1;
      s.input = s.history[*s.history_pos];
    } else {
      // Past the newest line, the draft saved by `up` comes back and browsing ends.
      s.history_pos.reset();
      s.input = std::move(s.history_draft);
      s.history_draft.clear();
    }
    s.cursor = s.input.size();
    return;
  }
  const auto end_of_line = line_end_of(s.input, at);
  if (end_of_line == s.input.size()) return;
  const auto column = chars_between(s.input, line_start_of(s.input, at), at);
  const auto next_start = end_of_line + 1;
  s.cursor = at_column(s.input, next_start, line_end_of(s.input, next_start), column);
}

bool menu_open(const InputState& s) {
  return menu_rows(s) > 0;
}

void menu_next(InputState& s) {
  const auto n = menu_rows(s);
  if (n == 0) return;
  // `n` is at least 1 here, so `n - 1` cannot wrap around. The last entry, or an index beyond it,
  // leads back to the first.
  s.menu_index = s.menu_index < n - 1 ? s.menu_index + 1 : 0;
}

void menu_prev(InputState& s) {
  const auto n = menu_rows(s);
  if (n == 0) return;
  // An index beyond the list counts as the last entry before stepping back; from the first entry
  // the selection wraps to the last.
  const auto i = std::min(s.menu_index, n - 1);
  s.menu_index = i == 0 ? n - 1 : i - 1;
}

void accept_menu(InputState& s, bool trailing_space) {
  const auto m = command_menu::matches(s.input);
  if (!m) return;
  s.input = std::string((*m)[std::min(s.menu_index, m->size() - 1)].name);
  if (trailing_space) s.input += ' ';
  s.cursor = s.input.size();
  // Comes last because `edited` resets `menu_index`, which is needed above to pick the entry.
  edited(s);
}

void push_history(InputState& s, std::string_view line) {
  // Browsing ends and the draft is dropped even when the line itself is not recorded below.
  s.history_pos.reset();
  s.history_draft.clear();
  const auto trimmed = text::trim_unicode_whitespace(line);
  // Only the newest line is compared, so sending a, b, a keeps all three.
  if (trimmed.empty() || (!s.history.empty() && s.history.back() == trimmed)) return;
  s.history.emplace_back(trimmed);
  while (s.history.size() > kHistoryLimit) s.history.pop_front();
}

KeyAction handle_key(InputState& s, const term::KeyEvent& key) {
  using term::KeyCode;
  switch (key.code) {
    case KeyCode::Enter:
      if (key.mods.shift || key.mods.alt) {
        insert(s, "\n");
        return KeyAction::None;
      }
      // Completes the command before submitting: "/s" with index 1 is sent as "/settings". The
      // caller reads the line from `s.input`, which is not cleared here.
      if (menu_open(s)) accept_menu(s, false);
      return KeyAction::Submit;
    case KeyCode::Backspace:
      backspace(s);
      return KeyAction::None;
    case KeyCode::Delete:
      erase(s);
      return KeyAction::None;
    case KeyCode::Left:
      key.mods.alt ? word_left(s) : left(s);
      return KeyAction::None;
    case KeyCode::Right:
      key.mods.alt ? word_right(s) : right(s);
      return KeyAction::None;
    case KeyCode::Up:
      // An open menu takes the arrow keys before history and line movement do.
      menu_open(s) ? menu_prev(s) : up(s);
      return KeyAction::None;
    case KeyCode::Down:
      menu_open(s) ? menu_next(s) : down(s);
      return KeyAction::None;
    case KeyCode::Tab:
      if (menu_open(s)) accept_menu(s, true);
      return KeyAction::None;
    case KeyCode::Home:
      home(s);
      return KeyAction::None;
    case KeyCode::End:
      end(s);
      return KeyAction::None;
    case KeyCode::PageUp:
      return KeyAction::ScrollUp;
    case KeyCode::PageDown:
      return KeyAction::ScrollDown;
    case KeyCode::Esc:
      return KeyAction::CancelOrClear;
    case KeyCode::Char:
      if (key.mods.ctrl) {
        switch (key.ch) {
          case U'a':
          case U'A':
            home(s);
            break;
          case U'e':
          case U'E':
            end(s);
            break;
          case U'u':
          case U'U':
            clear(s);
            break;
          case U'w':
          case U'W':
            delete_word_back(s);
            break;
          case U'k':
          case U'K':
            delete_to_end(s);
            break;
          default:
            break;
        }
        // Ctrl with a letter not listed above is swallowed, so it never ends up as text in the
        // line.
        return KeyAction::None;
      }
      {
        std::string utf8;
        text::append_utf8(utf8, key.ch);
        insert(s, utf8);
      }
      return KeyAction::None;
    default:
      return KeyAction::None;
  }
}

}  // namespace qb::tui::view::input
