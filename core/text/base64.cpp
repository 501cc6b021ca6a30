/*
 * Converts between bytes and Base64 text. Encoding packs three bytes into 24 bits and emits four
 * 6-bit digits; decoding shifts digits into an accumulator and emits a byte whenever eight bits
 * are held. The decoder accepts just the canonical form, so it reverses the encoder exactly.
 */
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

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[i]);
  };
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    // Missing bytes count as zero bits: "f" (0x66) gives digits 25 and 32, hence "Zg==".
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!encoded.empty() && encoded.back() == '=') {
    // The length is a nonzero multiple of four here, so the second-last character exists.
    padding = encoded[encoded.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t digits = encoded.size() - padding;
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int value = sextet(encoded[k]);
    // '=' is no digit either, so padding anywhere but in the last two places fails here.
    if (value < 0) return std::nullopt;
    // Old bits shift out of the top harmlessly, since only the lowest `held` bits are still
    // needed.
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
