#include "core/plugins/installed_package.h"

#include "core/agents/install/installed_package.h"
#include "core/plugins/registry.h"

namespace qb::plugins {

bool is_plugin_package_installed(std::string_view spec, std::string_view bin_name) {
  return agents::install::is_package_installed(spec, bin_name, plugins_dir());
}

}  // namespace qb::plugins
