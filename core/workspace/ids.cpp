#include "core/workspace/ids.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/files.h"

namespace qb::workspace::detail {
namespace {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  if (auto filled = platform::secure_random_bytes(b); !filled) {
    // No identifier is ever made from unfilled bytes, and the constructors of ids and events
    // have no failure to report: the program stops.
    std::fputs(("[Quillbay] cannot create an identifier: " +
                platform::random_bytes_error_text(filled.error()) + "\n")
                   .c_str(),
               stderr);
    std::abort();
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  return b;
}

std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string uuid_v4_simple() {
  return hex(uuid_v4_bytes(), false);
}
std::string uuid_v4_hyphenated() {
  return hex(uuid_v4_bytes(), true);
}

}  // namespace qb::workspace::detail
