#pragma once

// Whether an npm package is installed in the plugins directory, the managed npm prefix of channel
// plugins and ACP adapters.

#include <string_view>

namespace qb::plugins {

// agents::install::is_package_installed with the plugins directory as prefix.
bool is_plugin_package_installed(std::string_view spec, std::string_view bin_name);

}  // namespace qb::plugins
