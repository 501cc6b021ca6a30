/*
 * Turns 16 random bytes into version-4 UUID text; both public forms share one routine and differ
 * only in the hyphens.
 */
#include "core/util/uuid.h"

#include <array>
#include <cstdint>

#include "core/platform/files.h"

namespace qb::util {
namespace {

std::expected<std::string, std::error_code> uuid_v4_text(bool hyphens) {
  std::array<std::uint8_t, 16> b{};
  if (auto filled = platform::secure_random_bytes(b); !filled)
    return std::unexpected(filled.error());
  // The low four bits stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps six random bits, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give 8-4-4-4-12 digits.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> uuid_v4_simple() {
  return uuid_v4_text(false);
}

std::expected<std::string, std::error_code> uuid_v4_hyphenated() {
  return uuid_v4_text(true);
}

}  // namespace qb::util
