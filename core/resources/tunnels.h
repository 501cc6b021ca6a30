#pragma once

// The tunnel catalog (tunnels.json): the providers that can expose the local web server, in
// catalog order. "none" stands for no tunnel.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/resources/catalog_platform.h"

namespace qb::resources {

// Per-platform replacements of a tunnel entry. Other keys (an override cannot change the program
// or its arguments) are skipped when reading.
struct TunnelOverride {
  std::optional<std::string> spawn_error_hint;
};

struct TunnelDef {
  std::string id;
  std::string display_name;
  std::optional<std::string> program;            // none: the provider runs no child process
  std::optional<std::vector<std::string>> args;  // fixed leading arguments of the program
  std::optional<std::string> dependency_id;      // installable item providing the program
  std::optional<std::string> spawn_error_hint;   // advice when the program cannot start
  std::optional<std::map<std::string, TunnelOverride>> platform_overrides;

  // The hint given when the program cannot be started on `platform`: the platform override's
  // hint when it has one, else the entry's own hint (possibly none).
  std::optional<std::string> platform_string(Platform platform = kBuildPlatform) const;
};

// Every tunnel provider of the catalog, loaded once on first use; aborts when it does not read.
std::span<const TunnelDef> tunnel_defs();

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::TunnelOverride> {
  using T = qb::resources::TunnelOverride;
  static constexpr std::string_view name = "TunnelOverride";
  static constexpr auto fields =
      std::tuple{optional_field("spawn_error_hint", &T::spawn_error_hint)};
};

template <>
struct qb::json::Describe<qb::resources::TunnelDef> {
  using T = qb::resources::TunnelDef;
  static constexpr std::string_view name = "TunnelDef";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("display_name", &T::display_name),
      optional_field("program", &T::program),
      optional_field("args", &T::args),
      optional_field("dependency_id", &T::dependency_id),
      optional_field("spawn_error_hint", &T::spawn_error_hint),
      optional_field("platform_overrides", &T::platform_overrides),
  };
};
