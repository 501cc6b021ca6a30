#pragma once

// npm package specs ("name", "name@version", "@scope/name", "@scope/name@version") and the
// argument lists of npm commands with the configured registry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents::install {

struct PackageSpec {
  std::string_view name;
  // The text after the separating "@"; present but empty for a spec that ends in "@".
  std::optional<std::string_view> version;
};

// Splits the package spec, trimmed of Unicode white space, at its last "@". A leading "@" belongs
// to the scope: a scoped spec has a version only when a "/" comes before its last "@". Both parts
// view `spec`. Never fails: without a usable separator the whole trimmed text is the name.
PackageSpec split_package_spec(std::string_view spec);

// The trimmed spec with "@latest" appended when it names no version, else the trimmed spec.
std::string latest_package_spec(std::string_view spec);

// `base_args` followed by "--registry" and the URL when an npm registry is configured.
std::vector<std::string> npm_args_with_registry(const std::vector<std::string>& base_args);

// The package's name without its scope: the last "/"-separated segment of the spec's package name
// ("@scope/tool@1.0" gives "tool"; a name ending in "/" gives the empty text). It is also the
// default command name of the package.
std::string package_name(std::string_view spec);

}  // namespace qb::agents::install
