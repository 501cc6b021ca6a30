#pragma once

// What one channel plugin instance needs to run: its names, its folder and entry file, its
// configuration from settings.json, and whether its routes carry topics.

#include <filesystem>
#include <string>

#include "core/json/json.h"

namespace qb::channels {

struct ChannelLaunchSpec {
  std::string kind;         // the plugin id
  std::string instance_id;  // the plugin id
  std::string actor_id;     // the plugin id
  std::string version;
  std::string runtime;
  std::filesystem::path plugin_dir;
  std::filesystem::path entry_path;
  json::Json config;  // the plugin's member of the settings' "channels" object, unchanged
  bool topic_routes = false;
};

}  // namespace qb::channels
