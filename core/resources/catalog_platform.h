#pragma once

// The platform under which the platform-keyed tables of the catalogs are read. The catalogs key
// these tables by operating-system name; a table without an entry for the platform falls back to
// the value given for every platform.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qb::resources {

enum class Platform : std::uint8_t { Linux, Windows };

#ifdef _WIN32
inline constexpr Platform kBuildPlatform = Platform::Windows;
#else
inline constexpr Platform kBuildPlatform = Platform::Linux;
#endif

// The key of `platform` in the catalogs: "linux" or "windows".
constexpr std::string_view platform_key(Platform platform) {
  return platform == Platform::Windows ? "windows" : "linux";
}

// The entry of a platform-keyed table for `platform` (exact key), or null when it has none.
template <class V, class Cmp, class Alloc>
const V* platform_entry(const std::map<std::string, V, Cmp, Alloc>& table, Platform platform) {
  auto it = table.find(std::string(platform_key(platform)));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace qb::resources
