#pragma once
// Terminal input as events: the bytes a terminal sends in raw mode (keys with their modifiers,
// SGR mouse reports, bracketed pastes, focus reports) decoded into keys, mouse, paste and focus
// events; resizes come from the terminal layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb::tui::term {

struct Modifiers {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  friend constexpr bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class KeyCode : std::uint8_t {
  Char,
  Enter,
  Backspace,
  Delete,
  Insert,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Esc,
  F,  // a function key; its number in `number`
};

// Every key the decoder reports is a press: terminals do not report repeats and releases here.
struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;          // for Char
  std::uint8_t number = 0;  // for F
  Modifiers mods{};
  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t { Press, Release, WheelUp, WheelDown, Drag };

struct MouseEvent {
  MouseKind kind = MouseKind::Press;
  std::uint8_t button = 0;   // 0 left, 1 middle, 2 right
  std::uint16_t column = 0;  // 0-based
  std::uint16_t row = 0;     // 0-based
  Modifiers mods{};
  friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct FocusEvent {
  bool gained = false;
  friend constexpr bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

struct ResizeEvent {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent>;

// Decodes input bytes as they arrive. A sequence cut between two reads waits for the next one;
// a lone ESC stays pending until more bytes arrive or `flush` says no more are coming (the Esc
// key). Unknown escape sequences are dropped whole.
class Decoder {
 public:
  void feed(std::string_view bytes, std::vector<Event>& out);
  // Ends what is pending after a quiet moment: a lone ESC is the Esc key, an unfinished escape
  // sequence is dropped; an unfinished paste keeps waiting.
  void flush(std::vector<Event>& out);
  // Whether bytes wait for more (the caller then flushes after a short wait).
  bool pending() const { return !buf_.empty(); }

 private:
  // Decodes one event at the start of buf_; returns the bytes used, 0 when more are needed.
  std::size_t decode_one(std::vector<Event>& out, bool final);

  std::string buf_;
};

// Key helpers for the handlers.
constexpr KeyEvent key(KeyCode code, Modifiers mods = {}) {
  return {code, 0, 0, mods};
}
constexpr KeyEvent char_key(char32_t c, Modifiers mods = {}) {
  return {KeyCode::Char, c, 0, mods};
}

}  // namespace qb::tui::term
