/*
 * Turns raw bytes into a quoted string for debug output. debug_quote walks the text one decoded
 * sequence at a time: decode gives a scalar value with its byte length, or the length of an
 * ill-formed prefix, and the walk moves on by that length. The loop ends only because decode takes
 * at least one byte, even on failure.
 */
#include "core/storage/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace qb::storage {
namespace {

struct Decoded {
  char32_t cp;      // the scalar value; only meaningful when `ok`
  std::size_t len;  // bytes taken: the whole sequence, or the maximal ill-formed prefix (>= 1)
  bool ok;
};

// Decodes one UTF-8 sequence at `pos` following the well-formedness table of Unicode §3.9.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate, such as ED A0 80 for U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Here i counts the bytes accepted so far, so a text ending in E2 82 fails with length 2. A
    // byte that does not fit is left out and decoded afresh.
    if (pos + i >= s.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (!d.ok) {
      for (std::size_t i = 0; i < d.len; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      }
    } else if (d.cp == '"') {
      out += "\\\"";
    } else if (d.cp == '\\') {
      out += "\\\\";
    } else if (d.cp == '\n') {
      out += "\\n";
    } else if (d.cp == '\r') {
      out += "\\r";
    } else if (d.cp == '\t') {
      out += "\\t";
    } else if (d.cp == 0) {
      out += "\\0";
    } else if (d.cp < 0x20 || d.cp == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
    } else {
      out.append(text.substr(pos, d.len));
    }
    pos += d.len;
  }
  out += '"';
  return out;
}

}  // namespace qb::storage
