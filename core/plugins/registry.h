#pragma once

// The registry of installed plugins: every directory directly under the plugins directory whose
// plugin.json reads cleanly and names a non-empty id and kind. Nothing is cached; each call lists
// the directory and reads every manifest again, and no call fails: what cannot be read is left
// out (and logged under "common::plugins" when a manifest is faulty).
//
// Dot-named entries (staging and backup folders of installs) are never candidates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/plugins/manifest.h"

namespace qb::plugins {

// Written as "user" or "project".
enum class PluginSource { User, Project };

struct PluginEntry {
  PluginManifest manifest;  // as read, texts untrimmed
  std::filesystem::path dir;
  PluginSource source = PluginSource::User;
};

// Keyed by the manifest id with surrounding Unicode white space removed; compared exactly.
using PluginRegistry = std::unordered_map<std::string, PluginEntry>;

struct PluginSummary {
  std::string id;  // untrimmed
  std::string name;
  std::string version;  // the effective version
  std::string kind;
  std::string runtime;
  std::string entry;
  PluginSource source = PluginSource::User;
  std::string dir_name;  // empty when the directory name is not valid UTF-8
  std::optional<json::Json> config_schema;
  PluginCapabilities capabilities;
};

// The data directory joined with "plugins".
std::filesystem::path plugins_dir();
// The plugins directory joined with `name`, unchanged.
std::filesystem::path plugin_dir(std::string_view name);

// Adds the plugins of `dir` to `registry`; the first directory listed with an id keeps it.
void scan_plugins_dir(const std::filesystem::path& dir, PluginSource source,
                      PluginRegistry& registry);

// All installed plugins of every kind.
PluginRegistry load_registry();
// Only the entries whose kind is exactly "channel".
PluginRegistry retain_channel_plugins(PluginRegistry registry);

std::optional<PluginEntry> find_plugin(std::string_view id);
PluginRegistry list_plugins();
std::optional<PluginEntry> find_channel_plugin(std::string_view id);

// The trimmed "version" string of package.json in the plugin directory when it is a non-blank
// string, else the manifest's version unchanged.
std::string plugin_effective_version(const PluginEntry& entry);

PluginSummary plugin_summary(const PluginEntry& entry);
// Summaries of every channel plugin, sorted by id (byte order).
std::vector<PluginSummary> plugin_summaries();

json::Json summary_to_json(const PluginSummary& summary);
// The compact JSON array of the summaries.
std::string summaries_to_json_text(const std::vector<PluginSummary>& summaries);

}  // namespace qb::plugins

template <>
struct qb::json::Describe<qb::plugins::PluginSource> {
  using E = qb::plugins::PluginSource;
  static constexpr std::string_view name = "PluginSource";
  static constexpr auto values = std::array{
      enum_value("user", E::User),
      enum_value("project", E::Project),
  };
};
