/*
 * Decides whether an npm package is installed under a prefix from what is on disk: the named bin
 * must resolve there and, if the spec carries a version, the package.json under node_modules must
 * state the same one.
 */
#include "core/plugins/installed_package.h"

#include "core/agents/install/package_spec.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/plugins/registry.h"
#include "core/process/env/npm.h"

namespace qb::plugins {

bool is_package_installed_in(std::string_view spec, std::string_view bin_name,
                             const std::filesystem::path& prefix) {
  if (!process::env::resolve_package_bin(prefix, bin_name)) return false;
  const auto parts = agents::install::split_package_spec(spec);
  // Without a version in the spec the bin alone decides, and the manifest is not read.
  if (!parts.version) return true;
  // One folder level per "/"-separated part of the name.
  const auto manifest =
      prefix / "node_modules" / std::filesystem::path(std::string(parts.name)) / "package.json";
  const auto bytes = fs::read_file(manifest);
  if (!bytes) return false;
  // Unparsable text becomes a default Json, which holds no version, so it counts as not installed.
  const auto doc = json::parse(*bytes).value_or(json::Json());
  if (!doc.is_object()) return false;
  const auto it = doc.find("version");
  // Plain text equality: "1.0" does not match "1.0.0".
  return it != doc.end() && it->is_string() && it->get<std::string>() == *parts.version;
}

bool is_package_installed(std::string_view spec, std::string_view bin_name) {
  return is_package_installed_in(spec, bin_name, plugins_dir());
}

}  // namespace qb::plugins
