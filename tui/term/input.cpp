/*
 * Turns the raw bytes of a terminal into events. feed appends to buf_ and calls decode_one until
 * it answers 0, which means that the bytes at the front wait for the next read. decode_one handles
 * plain characters, pastes and Alt keys itself and hands each complete ESC [ sequence to
 * csi_event, which splits its parameters and looks the key up or builds a mouse or focus event.
 * flush runs the same loop with `final` set, so that cut input is settled instead of awaited.
 */
#include "tui/term/input.h"

#include "core/text/unicode.h"

#include <charconv>
#include <optional>

namespace qb::tui::term {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The modifiers of an xterm parameter: 1 + (shift 1, alt 2, ctrl 4).
Modifiers modifiers_of(unsigned param) {
  // A missing parameter is read as 0 and means no modifiers; subtracting from it would wrap round
  // and set all three. 3 leaves bit 2, Alt; 5 leaves bit 4, Ctrl.
  const unsigned bits = param > 0 ? param - 1 : 0;
  return Modifiers{(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0};
}

// Splits at semicolons. A field that is empty, does not start with a digit or overflows gives 0,
// and the result is never empty, which lets csi_event read n[0] unchecked: "" gives {0}, "1;3"
// gives {1, 3}.
std::vector<unsigned> numbers(std::string_view params) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  // The `<=` admits the empty field of an empty string or after a last semicolon; the loop then
  // ends because start becomes size + 1.
  while (start <= params.size()) {
    const auto end = std::min(params.find(';', start), params.size());
    unsigned v = 0;
    std::from_chars(params.data() + start, params.data() + end, v);
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

// The key of a control byte or a printable character (without Alt).
KeyEvent plain_key(char32_t c) {
  switch (c) {
    case '\r':
    case '\n':
      return key(KeyCode::Enter);
    case '\t':
      return key(KeyCode::Tab);
    case 0x7F:
    case 0x08:
      return key(KeyCode::Backspace);
    case 0x1B:
      return key(KeyCode::Esc);
    // Terminals send NUL for Ctrl+Space.
    case 0x00:
      return char_key(' ', {.ctrl = true});
    default:
      break;
  }
  // A Ctrl+letter arrives as the letter's place in the alphabet: 0x03 is Ctrl+C. Tab, Enter and
  // Backspace share this range, so the switch has to take them first.
  if (c >= 0x01 && c <= 0x1A) return char_key(U'a' + (c - 1), {.ctrl = true});
  if (c >= 0x1C && c <= 0x1F) return char_key(U'4' + (c - 0x1C), {.ctrl = true});
  return char_key(c);
}

std::optional<KeyEvent> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return key(KeyCode::Home);
    case 2:
      return key(KeyCode::Insert);
    case 3:
      return key(KeyCode::Delete);
    case 4:
    case 8:
      return key(KeyCode::End);
    case 5:
      return key(KeyCode::PageUp);
    case 6:
      return key(KeyCode::PageDown);
    default:
      break;
  }
  // The codes have gaps after 15 and 21, so the F number is the place in this table: 15 at index 4
  // is F5, 24 at index 11 is F12.
  static constexpr unsigned kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (unsigned i = 0; i < std::size(kF); ++i) {
    if (kF[i] == n) return KeyEvent{KeyCode::F, 0, static_cast<std::uint8_t>(i + 1), {}};
  }
  return std::nullopt;
}

std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A':
      return key(KeyCode::Up);
    case 'B':
      return key(KeyCode::Down);
    case 'C':
      return key(KeyCode::Right);
    case 'D':
      return key(KeyCode::Left);
    case 'H':
      return key(KeyCode::Home);
    case 'F':
      return key(KeyCode::End);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // The four letters are consecutive: 'R' - 'P' + 1 is F3.
      return KeyEvent{KeyCode::F, 0, static_cast<std::uint8_t>(final - 'P' + 1), {}};
    default:
      return std::nullopt;
  }
}

// A CSI sequence: `params` between "ESC [" and the final byte.
void csi_event(std::string_view params, char final, std::vector<Event>& out) {
  if (!params.empty() && params.front() == '<' && (final == 'M' || final == 'm')) {
    const auto n = numbers(params.substr(1));
    // Reports count from 1, so a 0 would wrap in the subtractions below.
    if (n.size() != 3 || n[1] == 0 || n[2] == 0) return;
    const unsigned b = n[0];
    MouseEvent m;
    // These bits differ from those modifiers_of reads. Button value 80 is 64 + 16: wheel up with
    // Ctrl held.
    m.mods = Modifiers{(b & 4u) != 0, (b & 8u) != 0, (b & 16u) != 0};
    m.column = static_cast<std::uint16_t>(std::min(n[1] - 1, 0xFFFFu));
    m.row = static_cast<std::uint16_t>(std::min(n[2] - 1, 0xFFFFu));
    m.button = static_cast<std::uint8_t>(b & 3u);
    if ((b & 64u) != 0) {
      if ((b & 3u) > 1) return;  // horizontal wheel
      m.kind = (b & 1u) != 0 ? MouseKind::WheelDown : MouseKind::WheelUp;
      m.button = 0;
    } else if ((b & 32u) != 0) {
      m.kind = MouseKind::Drag;
    } else {
      m.kind = final == 'M' ? MouseKind::Press : MouseKind::Release;
    }
    out.emplace_back(m);
    return;
  }
  if (params.empty() && final == 'I') return out.emplace_back(FocusEvent{true}), void();
  if (params.empty() && final == 'O') return out.emplace_back(FocusEvent{false}), void();
  if (params.empty() && final == 'Z') {
    out.emplace_back(key(KeyCode::BackTab, {.shift = true}));
    return;
  }
  // Sequences with a private marker such as '?' are terminal replies rather than keys and give no
  // event.
  if (!params.empty() && (params.front() < '0' || params.front() > '9')) return;
  const auto n = numbers(params);
  // The modifiers are the second parameter: in ESC [ 1 ; 3 D, n[1] is 3, so the key is Alt+Left.
  const Modifiers mods = n.size() >= 2 ? modifiers_of(n[1]) : Modifiers{};
  std::optional<KeyEvent> k;
  if (final == '~') {
    // xterm's modifyOtherKeys form: ESC [ 27 ; mods ; code ~
    if (n.size() == 3 && n[0] == 27) {
      k = plain_key(n[2]);
      k->mods = modifiers_of(n[1]);
      if (k->code == KeyCode::Char) k->mods.ctrl = k->mods.ctrl || modifiers_of(n[1]).ctrl;
      out.emplace_back(*k);
      return;
    }
    k = tilde_key(n[0]);
  } else if (final == 'u') {
    // CSI u: ESC [ code ; mods u
    k = plain_key(n[0]);
    // Enter, Tab, Backspace and Esc also have codes below 0x20 and pass; the rest are dropped, as
    // is the 0 of an empty parameter list.
    if (k->code == KeyCode::Char && n[0] < 0x20) return;
  } else {
    k = letter_key(final);
  }
  if (!k) return;
  k->mods =
      Modifiers{k->mods.shift || mods.shift, k->mods.alt || mods.alt, k->mods.ctrl || mods.ctrl};
  out.emplace_back(*k);
}

}  // namespace

// buf_ must not be empty. With `final` set, 0 comes back only for an unfinished paste, so the
// loops in feed and flush always advance or stop.
std::size_t Decoder::decode_one(std::vector<Event>& out, bool final) {
  // A view into buf_: it must not be read once the Alt branch below has changed the buffer.
  const std::string_view b = buf_;
  const auto first = static_cast<unsigned char>(b[0]);
  if (first != 0x1B) {
    if (first < 0x80) {
      out.emplace_back(plain_key(first));
      return 1;
    }
    // A UTF-8 character: wait for the rest of it unless nothing more is coming.
    const std::size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (b.size() < need && !final) {
      // Waiting makes sense only while the bytes so far can still become one character. 0xE4
      // followed by 'a' cannot, so it is decoded at once.
      bool continuation = true;
      for (std::size_t i = 1; i < b.size(); ++i) {
        continuation = continuation && (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80;
      }
      if (continuation) return 0;
    }
    const auto s = text::scalar_at(b, 0);
    out.emplace_back(char_key(s.value));
    return s.length;
  }
  if (b.starts_with(kPasteStart)) {
    const auto end = b.find(kPasteEnd, kPasteStart.size());
    // `final` is not asked here: a paste waits for its end marker however long the pause.
    if (end == std::string_view::npos) return 0;
    out.emplace_back(
        PasteEvent{std::string(b.substr(kPasteStart.size(), end - kPasteStart.size()))});
    return end + kPasteEnd.size();
  }
  if (b.size() == 1) {
    if (!final) return 0;
    out.emplace_back(key(KeyCode::Esc));
    return 1;
  }
  const char second = b[1];
  if (second == '[') {
    // Parameters and intermediates run to the final byte 0x40-0x7E.
    for (std::size_t i = 2; i < b.size(); ++i) {
      const auto c = static_cast<unsigned char>(b[i]);
      if (c >= 0x40 && c <= 0x7E) {
        csi_event(b.substr(2, i - 2), static_cast<char>(c), out);
        return i + 1;
      }
      // i is at least 2, so decoding advances, and this byte is then decoded afresh: ESC [ 1 CR
      // drops three bytes and gives Enter.
      if (c < 0x20 || c > 0x3F) return i;  // not a sequence: drop what came so far
    }
    return final ? b.size() : 0;
  }
  if (second == 'O') {
    if (b.size() < 3) return final ? b.size() : 0;
    // The three bytes are used up even when the letter names no key.
    if (auto k = letter_key(b[2])) out.emplace_back(*k);
    return 3;
  }
  if (second == 0x1B) {
    // Only the first ESC is taken, as the second may open a sequence of its own.
    out.emplace_back(key(KeyCode::Esc));
    return 1;
  }
  // ESC before a key is that key with Alt.
  std::vector<Event> inner;
  // The inner call reads from the front of buf_, so the ESC is cut off for its duration. The whole
  // buffer is then put back, because the caller erases the used bytes itself and a result of 0
  // must leave the ESC waiting.
  const auto saved = buf_;
  buf_.erase(0, 1);
  const auto used = decode_one(inner, final);
  buf_ = saved;
  if (used == 0) return 0;
  for (auto& e : inner) {
    if (auto* k = std::get_if<KeyEvent>(&e)) k->mods.alt = true;
    out.push_back(std::move(e));
  }
  // One more for the ESC: Alt with a two-byte character uses 3 bytes.
  return used + 1;
}

void Decoder::feed(std::string_view bytes, std::vector<Event>& out) {
  buf_.append(bytes);
  std::size_t used = 0;
  while (!buf_.empty() && (used = decode_one(out, false)) > 0) buf_.erase(0, used);
}

void Decoder::flush(std::vector<Event>& out) {
  if (buf_.starts_with(kPasteStart)) return;
  std::size_t used = 0;
  while (!buf_.empty() && (used = decode_one(out, true)) > 0) buf_.erase(0, used);
  // The loop stops early only at an unfinished paste, which is kept.
  if (!buf_.starts_with(kPasteStart)) buf_.clear();
}

}  // namespace qb::tui::term
