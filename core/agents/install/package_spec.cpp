/*
 * Splits npm package specs into name and version by text alone and builds on that split for the
 * other helpers. Surrounding whitespace is dropped first, and the version is not interpreted.
 */
#include "core/agents/install/package_spec.h"

#include "core/process/env/npm.h"
#include "core/text/unicode.h"

namespace qb::agents::install {

PackageSpec split_package_spec(std::string_view spec) {
  const std::string_view s = text::trim_unicode_whitespace(spec);
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return {s, std::nullopt};
  // A leading "@" marks a scope, so "@scope/cli" has no version, and "@scope@1", with no "/"
  // before the last "@", is all name.
  if (s.front() == '@') {
    if (at == 0) return {s, std::nullopt};
    if (s.substr(0, at).find('/') == std::string_view::npos) return {s, std::nullopt};
  }
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string latest_package_spec(std::string_view spec) {
  const std::string_view s = text::trim_unicode_whitespace(spec);
  if (!split_package_spec(s).version) return std::string(s) + "@latest";
  return std::string(s);
}

std::vector<std::string> npm_args_with_registry(const std::vector<std::string>& base_args) {
  std::vector<std::string> args = base_args;
  for (auto& a : process::env::npm_registry_args()) args.push_back(std::move(a));
  return args;
}

std::string package_name(std::string_view spec) {
  const std::string_view name = split_package_spec(spec).name;
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace qb::agents::install
