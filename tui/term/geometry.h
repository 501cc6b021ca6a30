#pragma once
// Screen geometry in unsigned 16-bit cells; sums and differences saturate at 0 and 65535.

#include <algorithm>
#include <cstdint>

namespace qb::tui::term {

using u16 = std::uint16_t;

constexpr u16 sat_add(u16 a, u16 b) {
  const unsigned s = unsigned{a} + unsigned{b};
  return s > 0xFFFFu ? u16{0xFFFF} : static_cast<u16>(s);
}
constexpr u16 sat_sub(u16 a, u16 b) {
  return a > b ? static_cast<u16>(a - b) : u16{0};
}
// `v` as a cell count, 65535 when it does not fit.
constexpr u16 sat_u16(std::size_t v) {
  return v > 0xFFFFu ? u16{0xFFFF} : static_cast<u16>(v);
}

struct Pos {
  u16 x = 0;
  u16 y = 0;
  friend constexpr bool operator==(const Pos&, const Pos&) = default;
};

struct Rect {
  u16 x = 0;
  u16 y = 0;
  u16 width = 0;
  u16 height = 0;

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
  constexpr u16 right() const { return sat_add(x, width); }
  constexpr u16 bottom() const { return sat_add(y, height); }
  constexpr bool empty() const { return width == 0 || height == 0; }
  // The part of this rectangle that lies inside `other`.
  constexpr Rect intersect(const Rect& other) const {
    const u16 l = std::max(x, other.x);
    const u16 t = std::max(y, other.y);
    const u16 r = std::min(right(), other.right());
    const u16 b = std::min(bottom(), other.bottom());
    return Rect{l, t, sat_sub(r, l), sat_sub(b, t)};
  }
};

}  // namespace qb::tui::term
