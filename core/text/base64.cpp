#include "core/text/base64.h"

#include <cstdint>

namespace qb::text {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!encoded.empty() && encoded.back() == '=') {
    padding = encoded[encoded.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t digits = encoded.size() - padding;
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int value = sextet(encoded[k]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // Left-over bits must be zero: "QR==" and "QUF=" are not canonical.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace qb::text
