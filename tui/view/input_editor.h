#pragma once
// The chat input line: a small multi-line editor with an input history and the selection of the
// slash-command menu. All operations are plain changes of an InputState; the cursor is a byte
// offset that every operation first clamps to the text and moves back to a character start.

#include "tui/term/input.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace qb::tui::view::input {

inline constexpr std::size_t kHistoryLimit = 200;

struct InputState {
  std::string input;
  std::size_t cursor = 0;
  std::deque<std::string> history;  // oldest first
  std::optional<std::size_t> history_pos;
  std::string history_draft;
  std::size_t menu_index = 0;
};

void insert(InputState& s, std::string_view text);
void backspace(InputState& s);
void erase(InputState& s);  // the Delete key
void delete_word_back(InputState& s);
void delete_to_end(InputState& s);
void clear(InputState& s);  // Ctrl+U
void left(InputState& s);
void right(InputState& s);
void word_left(InputState& s);
void word_right(InputState& s);
void home(InputState& s);
void end(InputState& s);
void up(InputState& s);
void down(InputState& s);

// Whether the command menu is open (the input is a command prefix with at least one match).
bool menu_open(const InputState& s);
void menu_next(InputState& s);
void menu_prev(InputState& s);
// Puts the selected command into the line, with one space after it when `trailing_space`.
void accept_menu(InputState& s, bool trailing_space);
// Records a sent line (trimmed; not when blank or equal to the newest line), at most 200.
void push_history(InputState& s, std::string_view text);

// What a key asks of the screen beyond the line itself.
enum class KeyAction {
  None,           // handled here (or ignored)
  Submit,         // Enter: the line is to be sent (the menu choice, if any, is already in it)
  CancelOrClear,  // Esc
  ScrollUp,       // PageUp: the transcript moves 10 lines up
  ScrollDown,     // PageDown
};

// One key press in the input line while no popup is open (Ctrl+C is handled before).
KeyAction handle_key(InputState& s, const term::KeyEvent& key);

}  // namespace qb::tui::view::input
