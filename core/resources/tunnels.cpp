/*
 * Keeps the tunnel catalog in one static list and picks the start-failure hint for a platform.
 */
#include "core/resources/tunnels.h"

#include "core/resources/catalog_read.h"

namespace qb::resources {

std::optional<std::string> TunnelDef::platform_string(Platform platform) const {
  if (platform_overrides) {
    const TunnelOverride* entry = platform_entry(*platform_overrides, platform);
    // An override without a hint falls through to the entry's own hint.
    if (entry != nullptr && entry->spawn_error_hint) return entry->spawn_error_hint;
  }
  return spawn_error_hint;
}

std::span<const TunnelDef> tunnel_defs() {
  static const auto catalog = load_embedded_catalog<std::vector<TunnelDef>>("tunnels.json");
  return catalog;
}

}  // namespace qb::resources
