/*
 * Turns the plugin directories on disk into a map of entries and the map into summaries and JSON.
 * The scan does the checking and fills the map; the lookups and lists filter a newly loaded map,
 * and the summaries are built from the channel entries alone. Entries keep the manifest texts as
 * written while the map key is trimmed, so a lookup goes by the key and a summary shows the raw
 * id.
 */
#include "core/plugins/registry.h"

#include <algorithm>
#include <system_error>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qb::plugins {
namespace {

constexpr std::string_view kLogTarget = "common::plugins";

}  // namespace

std::filesystem::path plugins_dir() {
  return config::data_dir() / "plugins";
}

std::filesystem::path plugin_dir(std::string_view name) {
  return plugins_dir() / std::filesystem::path(name);
}

void scan_plugins_dir(const std::filesystem::path& dir, PluginSource source,
                      PluginRegistry& registry) {
  // The error code overloads keep a missing or unreadable directory from throwing; the registry is
  // then left as it was passed in.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A listing that fails midway ends the scan, and the plugins found up to then stay in the
    // registry.
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    if (entry.path().filename().native().starts_with('.')) continue;
    // Kept apart from `ec`, so a failed type query skips this one entry and does not end the scan.
    // A symbolic link to a directory counts as a directory.
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || type_ec) continue;

    const std::filesystem::path manifest_path = entry.path() / "plugin.json";
    const auto text = fs::read_file(manifest_path);
    // A directory without a readable UTF-8 manifest is passed over without a log line, unlike the
    // faults below.
    if (!text || !text::is_valid_utf8(*text)) continue;

    auto manifest = parse_manifest(*text);
    if (!manifest) {
      log::info(kLogTarget, "[plugins] failed to parse manifest {}: {}",
                text::path_display(manifest_path), manifest.error());
      continue;
    }
    // An owned copy, because the manifest it is trimmed from is moved into the entry below. An id
    // of " qq " is filed under "qq" while the manifest keeps " qq ".
    const std::string id(text::trim_unicode_whitespace(manifest->id));
    if (id.empty()) {
      log::info(kLogTarget, "[plugins] skipping plugin with empty id: {}",
                text::path_display(manifest_path));
      continue;
    }
    // Trimming decides only whether the kind is blank. A kind of " channel " passes here and is
    // loaded, but `retain_channel_plugins` compares exactly and drops it.
    if (text::trim_unicode_whitespace(manifest->kind).empty()) {
      log::info(kLogTarget, "[plugins] skipping plugin '{}' with empty kind: {}", id,
                text::path_display(manifest_path));
      continue;
    }
    // Entries from an earlier scan into the same registry count too, so the order of the scans
    // sets their precedence.
    if (auto existing = registry.find(id); existing != registry.end()) {
      log::info(kLogTarget, "[plugins] plugin '{}' from {} ignored; already loaded from {}", id,
                text::path_display(entry.path()), text::path_display(existing->second.dir));
      continue;
    }
    registry.emplace(id, PluginEntry{std::move(*manifest), entry.path(), source});
  }
}

PluginRegistry load_registry() {
  PluginRegistry registry;
  scan_plugins_dir(plugins_dir(), PluginSource::User, registry);
  return registry;
}

PluginRegistry retain_channel_plugins(PluginRegistry registry) {
  std::erase_if(registry, [](const auto& item) { return item.second.manifest.kind != "channel"; });
  return registry;
}

std::optional<PluginEntry> find_plugin(std::string_view id) {
  PluginRegistry registry = load_registry();
  auto it = registry.find(std::string(id));
  if (it == registry.end()) return std::nullopt;
  // The registry is local to this call, so the entry can be moved out instead of copied.
  return std::move(it->second);
}

PluginRegistry list_plugins() {
  return retain_channel_plugins(load_registry());
}

// An installed plugin of another kind gives the same empty result as an unknown id.
std::optional<PluginEntry> find_channel_plugin(std::string_view id) {
  PluginRegistry registry = list_plugins();
  auto it = registry.find(std::string(id));
  if (it == registry.end()) return std::nullopt;
  return std::move(it->second);
}

std::string plugin_effective_version(const PluginEntry& entry) {
  if (auto text = fs::read_file(entry.dir / "package.json"); text && text::is_valid_utf8(*text)) {
    const json::Json package = json::parse(*text).value_or(json::Json());
    if (const json::Json* version = json::find_member(package, "version");
        version != nullptr && version->is_string()) {
      const std::string_view trimmed =
          text::trim_unicode_whitespace(version->get_ref<const std::string&>());
      // `trimmed` points into `package`, which ends with this block, so the text is copied out. A
      // version of " 1.2.0 " gives "1.2.0"; a blank one falls through to the manifest's.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return entry.manifest.version;
}

PluginSummary plugin_summary(const PluginEntry& entry) {
  // Raw bytes from the file system, not checked by the scan as the manifest text was, hence the
  // UTF-8 test before the name goes into a summary.
  const std::string name = entry.dir.filename().native();
  return PluginSummary{
      .id = entry.manifest.id,
      .name = entry.manifest.name,
      .version = plugin_effective_version(entry),
      .kind = entry.manifest.kind,
      .runtime = entry.manifest.runtime,
      .entry = entry.manifest.entry,
      .source = entry.source,
      .dir_name = text::is_valid_utf8(name) ? name : std::string(),
      .config_schema = entry.manifest.config_schema,
      .capabilities = entry.manifest.capabilities,
  };
}

std::vector<PluginSummary> plugin_summaries() {
  std::vector<PluginSummary> out;
  for (const auto& [id, entry] : list_plugins()) out.push_back(plugin_summary(entry));
  // The unordered map yields no fixed order, so the list is sorted here. The raw id is compared,
  // which puts " z" before "a".
  std::ranges::stable_sort(out, {}, &PluginSummary::id);
  return out;
}

json::Json summary_to_json(const PluginSummary& s) {
  json::Json out = json::Json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["version"] = s.version;
  out["kind"] = s.kind;
  out["runtime"] = s.runtime;
  out["entry"] = s.entry;
  out["source"] = json::to_json(s.source);
  out["dirName"] = s.dir_name;
  // The key is present even without a schema, with null as its value.
  out["configSchema"] = s.config_schema ? *s.config_schema : json::Json(nullptr);
  out["capabilities"] = capabilities_to_json(s.capabilities);
  return out;
}

std::string summaries_to_json_text(const std::vector<PluginSummary>& summaries) {
  // Starts as an array, so an empty list is written as [] and not as null.
  json::Json out = json::Json::array();
  for (const PluginSummary& s : summaries) out.push_back(summary_to_json(s));
  return json::to_compact(out);
}

}  // namespace qb::plugins
