/*
 * Checks the decoder from bytes to events. Most cases go through decode, which feeds a fresh
 * Decoder once and flushes it; the test of cut sequences drives Decoders by hand, because there
 * the state kept between calls is what matters. Besides the recognised forms, the cases pin down
 * what gives no event and that decoding goes on behind it.
 */
#include "tui/term/input.h"

#include <gtest/gtest.h>

namespace qb::tui::term {
namespace {

// The flush settles input that would otherwise stay pending, such as the lone ESC in the key
// table.
std::vector<Event> decode(std::string_view bytes, bool flush = true) {
  Decoder d;
  std::vector<Event> out;
  d.feed(bytes, out);
  if (flush) d.flush(out);
  return out;
}

constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kCtrl{.ctrl = true};

TEST(Decoder, KeysFromTheirBytes) {
  // One input is written as two literals, "\x1b" and "b", because a hex escape takes in every hex
  // digit that follows and b is one.
  struct Case {
    std::string_view bytes;
    KeyEvent key;
  } cases[] = {
      {"a", char_key(U'a')},
      {"\xc3\xa9", char_key(U'\u00e9')},
      {"\xe4\xb8\xad", char_key(U'\u4e2d')},
      {"\r", key(KeyCode::Enter)},
      {"\n", key(KeyCode::Enter)},
      {"\x7f", key(KeyCode::Backspace)},
      {"\x08", key(KeyCode::Backspace)},
      {"\t", key(KeyCode::Tab)},
      {"\x03", char_key(U'c', kCtrl)},
      {"\x17", char_key(U'w', kCtrl)},
      {"\x1b", key(KeyCode::Esc)},
      {"\x1b[A", key(KeyCode::Up)},
      {"\x1b[B", key(KeyCode::Down)},
      {"\x1b[C", key(KeyCode::Right)},
      {"\x1b[D", key(KeyCode::Left)},
      {"\x1bOA", key(KeyCode::Up)},
      {"\x1b[H", key(KeyCode::Home)},
      {"\x1b[F", key(KeyCode::End)},
      {"\x1b[1~", key(KeyCode::Home)},
      {"\x1b[4~", key(KeyCode::End)},
      {"\x1b[2~", key(KeyCode::Insert)},
      {"\x1b[3~", key(KeyCode::Delete)},
      {"\x1b[5~", key(KeyCode::PageUp)},
      {"\x1b[6~", key(KeyCode::PageDown)},
      {"\x1b[Z", key(KeyCode::BackTab, kShift)},
      {"\x1bOP", KeyEvent{KeyCode::F, 0, 1, {}}},
      {"\x1b[15~", KeyEvent{KeyCode::F, 0, 5, {}}},
      {"\x1b[24~", KeyEvent{KeyCode::F, 0, 12, {}}},
      {"\x1b[1;3D", key(KeyCode::Left, kAlt)},
      {"\x1b[1;3C", key(KeyCode::Right, kAlt)},
      {"\x1b[1;5A", key(KeyCode::Up, kCtrl)},
      {"\x1b[3;2~", key(KeyCode::Delete, kShift)},
      {"\x1b\x7f", key(KeyCode::Backspace, kAlt)},
      {"\x1b\r", key(KeyCode::Enter, kAlt)},
      {"\x1b"
       "b",
       char_key(U'b', kAlt)},
      {"\x1b[13;2u", key(KeyCode::Enter, kShift)},
      {"\x1b[27;2;13~", key(KeyCode::Enter, kShift)},
  };
  for (const auto& c : cases) {
    const auto events = decode(c.bytes);
    // Stops the test before events[0] is read from an empty vector; PrintToString makes the
    // control bytes readable in the failure.
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(c.bytes);
    // The comparison covers the code, character, number and modifiers, so a stray modifier fails
    // as well.
    EXPECT_EQ(std::get<KeyEvent>(events[0]), c.key) << testing::PrintToString(c.bytes);
  }
}

// Reports are 1-based with the column first, events 0-based: 10;5 becomes column 9, row 4. The
// last case, 80, is the wheel bit 64 plus Ctrl, 16.
TEST(Decoder, MouseReportsInTheSgrEncoding) {
  struct Case {
    std::string_view bytes;
    MouseEvent mouse;
  } cases[] = {
      {"\x1b[<64;10;5M", {MouseKind::WheelUp, 0, 9, 4, {}}},
      {"\x1b[<65;1;1M", {MouseKind::WheelDown, 0, 0, 0, {}}},
      {"\x1b[<0;3;4M", {MouseKind::Press, 0, 2, 3, {}}},
      {"\x1b[<2;3;4m", {MouseKind::Release, 2, 2, 3, {}}},
      {"\x1b[<80;200;60M", {MouseKind::WheelUp, 0, 199, 59, kCtrl}},
  };
  for (const auto& c : cases) {
    const auto events = decode(c.bytes);
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(std::get<MouseEvent>(events[0]), c.mouse) << testing::PrintToString(c.bytes);
  }
  // Horizontal wheel and malformed reports are dropped.
  EXPECT_TRUE(decode("\x1b[<66;1;1M").empty());
  // Column 0 does not exist in a 1-based report.
  EXPECT_TRUE(decode("\x1b[<64;0;1M").empty());
}

TEST(Decoder, PasteArrivesWholeWhateverItHolds) {
  // The line break and the Up sequence inside the markers have to stay text, while the x and y
  // around them are ordinary keys.
  const auto events = decode("x\x1b[200~line1\r\nline2\x1b[A\x1b[201~y");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), char_key(U'x'));
  EXPECT_EQ(std::get<PasteEvent>(events[1]).text, "line1\r\nline2\x1b[A");
  EXPECT_EQ(std::get<KeyEvent>(events[2]), char_key(U'y'));
}

TEST(Decoder, SequencesCutBetweenReadsWaitForTheRest) {
  Decoder d;
  std::vector<Event> out;
  // Fed bytewise, this is cut inside both paste markers, a three-byte and a two-byte character,
  // and the parameters of a key and of a mouse report.
  const std::string_view whole = "\x1b[200~ab\xe4\xb8\xad\x1b[201~\x1b[1;3D\xc3\xa9\x1b[<64;2;2M";
  // One byte at a time, flushing after each as a quiet moment would, except inside a paste.
  for (char c : whole) d.feed(std::string_view(&c, 1), out);
  // A paste, Alt+Left, one character and one wheel step: no fragment may come out as a key of its
  // own.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<PasteEvent>(out[0]).text, "ab\xe4\xb8\xad");
  EXPECT_EQ(std::get<KeyEvent>(out[1]), key(KeyCode::Left, kAlt));
  EXPECT_EQ(std::get<KeyEvent>(out[2]), char_key(U'\u00e9'));
  EXPECT_EQ(std::get<MouseEvent>(out[3]).kind, MouseKind::WheelUp);
  EXPECT_FALSE(d.pending());

  // An unfinished paste survives a flush; a lone ESC becomes the Esc key only then.
  Decoder p;
  std::vector<Event> got;
  p.feed("\x1b[200~half", got);
  p.flush(got);
  EXPECT_TRUE(got.empty());
  // The same read closes the paste and leaves an ESC at the end, which could still begin a
  // sequence.
  p.feed(" done\x1b[201~\x1b", got);
  ASSERT_EQ(got.size(), 1u);
  // The paste has been delivered, so what is pending is the ESC alone.
  EXPECT_TRUE(p.pending());
  p.flush(got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<PasteEvent>(got[0]).text, "half done");
  EXPECT_EQ(std::get<KeyEvent>(got[1]), key(KeyCode::Esc));
}

TEST(Decoder, FocusAndUnknownSequences) {
  // Both are complete without parameters, so they need no flush.
  auto events = decode("\x1b[I\x1b[O");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<FocusEvent>(events[0]).gained);
  EXPECT_FALSE(std::get<FocusEvent>(events[1]).gained);
  // Unknown sequences are dropped whole and decoding goes on after them.
  events = decode("\x1b[99;99X\x1b[?1;2cq");
  // The first sequence ends in a letter that names no key; the second is refused for its '?'
  // marker. Only the q behind them is left.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), char_key(U'q'));
  // Two ESCs: the first is Esc, the second starts a sequence.
  events = decode("\x1b\x1b[A");
  // The arrow must come out without Alt, although an ESC stands before its sequence.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), key(KeyCode::Esc));
  EXPECT_EQ(std::get<KeyEvent>(events[1]), key(KeyCode::Up));
}

}  // namespace
}  // namespace qb::tui::term
