/*
 * Answers whether a pinned npm package is present by looking only at the prefix on disk; npm is
 * not run. The command must resolve first, then the version in the package's own package.json must
 * match the one split from the spec.
 */
#include "core/agents/install/installed_package.h"

#include <ranges>

#include "core/agents/install/package_spec.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/process/env/npm.h"

namespace qb::agents::install {

namespace {

// prefix/node_modules with one folder per "/"-separated part of the package name.
std::optional<std::filesystem::path> package_folder(const std::filesystem::path& prefix,
                                                    std::string_view name) {
  auto folder = prefix / "node_modules";
  // "@scope/tool" becomes prefix/node_modules/@scope/tool. Dot parts are refused so that the path
  // cannot climb out of node_modules.
  for (const auto part : std::views::split(name, '/')) {
    const std::string_view text(part.begin(), part.end());
    if (text == "." || text == "..") return std::nullopt;
    folder /= text;
  }
  return folder;
}

}  // namespace

bool is_package_installed(std::string_view spec, std::string_view bin_name,
                          const std::filesystem::path& prefix) {
  if (!process::env::resolve_package_bin(prefix, bin_name)) return false;
  const auto parts = split_package_spec(spec);
  // Without a pinned version the resolved command is enough, and package.json is not opened.
  if (!parts.version) return true;
  const auto folder = package_folder(prefix, parts.name);
  if (!folder) return false;
  const auto bytes = fs::read_file(*folder / "package.json");
  if (!bytes) return false;
  // Text that does not parse becomes a null value, which the object check below turns into a no.
  const auto doc = json::parse(*bytes).value_or(json::Json());
  if (!doc.is_object()) return false;
  const auto it = doc.find("version");
  // The type check must come before get, which throws on a non-string: {"version": 1} against
  // "tool@1" is a no.
  return it != doc.end() && it->is_string() && it->get<std::string>() == *parts.version;
}

}  // namespace qb::agents::install
