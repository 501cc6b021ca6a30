#pragma once

// Whether an npm package is installed in an npm prefix in the version its spec pins.

#include <filesystem>
#include <string_view>

namespace qb::plugins {

// Yes when the command `bin_name` resolves to a script under prefix/node_modules and either the
// spec pins no version or prefix/node_modules/<package name>/package.json has a "version"
// string equal to the package spec's version. Every failure on the way answers no.
bool is_package_installed_in(std::string_view spec, std::string_view bin_name,
                             const std::filesystem::path& prefix);

// is_package_installed_in with the plugins directory as prefix.
bool is_package_installed(std::string_view spec, std::string_view bin_name);

}  // namespace qb::plugins
