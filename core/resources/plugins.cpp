/*
 * Loads the plugin catalog once and finds records by a linear scan, handing out pointers into that
 * one static list.
 */
#include "core/resources/plugins.h"

#include "core/resources/catalog_read.h"

namespace qb::resources {

std::span<const PluginDef> plugin_defs() {
  static const auto catalog = load_embedded_catalog<std::vector<PluginDef>>("plugins.json");
  return catalog;
}

const PluginDef* plugin_def(std::string_view id) {
  for (const PluginDef& plugin : plugin_defs()) {
    if (plugin.id == id) return &plugin;
  }
  return nullptr;
}

}  // namespace qb::resources
