#pragma once
// Styles of drawn text (colours and the bold and dim modifiers) and the styled spans and lines
// that the screens are made of.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qb::tui::term {

// A terminal colour: the default, one of the named colours, an index of the 256-colour palette
// or an RGB value.
struct Color {
  enum class Kind : std::uint8_t { Default, Named, Indexed, Rgb };
  enum Named : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Gray = 8 };

  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the name or the index when not RGB
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color named(Named n) { return {Kind::Named, n, 0, 0}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, r, g, b};
  }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg{};
  Color bg{};
  bool bold = false;
  bool dim = false;

  friend constexpr bool operator==(const Style&, const Style&) = default;

  // This style with `over`'s colours where they are set and its modifiers added.
  constexpr Style patched(const Style& over) const {
    Style s = *this;
    if (over.fg.kind != Color::Kind::Default) s.fg = over.fg;
    if (over.bg.kind != Color::Kind::Default) s.bg = over.bg;
    s.bold = s.bold || over.bold;
    s.dim = s.dim || over.dim;
    return s;
  }
};

// The house vocabulary of styles.
namespace styles {
inline constexpr Color kAccent = Color::rgb(0, 194, 168);
inline constexpr Color kHighlightBg = Color::indexed(254);
inline constexpr Style plain{};
inline constexpr Style accent{kAccent, {}, false, false};
inline constexpr Style accent_bold{kAccent, {}, true, false};
inline constexpr Style bold{{}, {}, true, false};
inline constexpr Style dim{{}, {}, false, true};
inline constexpr Style band{{}, kHighlightBg, false, false};
constexpr Style fg(Color::Named n, bool bold = false) {
  return {Color::named(n), {}, bold, false};
}
}  // namespace styles

struct Span {
  std::string text;
  Style style{};

  friend bool operator==(const Span&, const Span&) = default;
};

// One row of styled text; `style` lies under the spans (a span's own style is patched over it)
// and fills the rest of the row it is drawn in.
struct Line {
  std::vector<Span> spans;
  Style style{};

  Line() = default;
  explicit Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
  friend bool operator==(const Line&, const Line&) = default;

  // The spans' texts joined.
  std::string text() const;
};

}  // namespace qb::tui::term
