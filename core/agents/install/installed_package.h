#pragma once

// Whether an npm package is installed in an npm prefix in the version its spec pins.

#include <filesystem>
#include <string_view>

namespace qb::agents::install {

// Yes when the command `bin_name` resolves under prefix/node_modules and either the spec pins no
// version or prefix/node_modules/<package name>/package.json holds a "version" string equal, byte
// for byte, to the spec's version (ranges, tags and a leading "v" are not interpreted). A package
// name with a "." or ".." part names no folder below node_modules. Every failure on the way
// answers no.
bool is_package_installed(std::string_view spec, std::string_view bin_name,
                          const std::filesystem::path& prefix);

}  // namespace qb::agents::install
