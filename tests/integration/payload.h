#pragma once
// Self-checking file contents for the crash tests: a header naming the version and length, a
// body derived from the version, and a trailer. A cut or mixed file fails `payload_version`.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qb::testing {

inline constexpr std::size_t kPayloadBody = 4 << 20;

inline std::string make_payload(std::uint64_t version) {
  std::string out = fmt::format("payload v={} len={}\n", version, kPayloadBody);
  out.reserve(out.size() + kPayloadBody + 32);
  // Runs of 4093 equal letters, the letters depending on the version.
  for (std::size_t i = 0; i < kPayloadBody; i += 4093) {
    out.append(std::min<std::size_t>(4093, kPayloadBody - i),
               static_cast<char>('a' + (version * 7 + i / 4093) % 26));
  }
  out += fmt::format("\nend v={}\n", version);
  return out;
}

// The version of a complete, consistent payload; nothing for anything else.
inline std::optional<std::uint64_t> payload_version(std::string_view text) {
  std::uint64_t version = 0;
  std::size_t len = 0;
  if (std::sscanf(std::string(text.substr(0, 64)).c_str(), "payload v=%lu len=%zu\n", &version,
                  &len) != 2) {
    return std::nullopt;
  }
  if (make_payload(version) != text) return std::nullopt;
  return version;
}

}  // namespace qb::testing
