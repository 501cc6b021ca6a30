#pragma once

// The embedded agent source catalog (agent-sources.toml): for each agent CLI, the program to look
// for, the argument that prints its version, and the install sources with their labels, npm
// packages and install/upgrade commands per platform. Read-only; every call reads it afresh.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/errors/error.h"
#include "core/json/record.h"
#include "core/resources/catalog_platform.h"

namespace qb::agents::detection {

// The platform whose entries of per-platform records are read ("linux" on this build).
using resources::kBuildPlatform;
using resources::Platform;

// The name a platform goes by in files and catalogs: "linux" or "windows".
constexpr std::string_view platform_name(Platform platform) {
  return resources::platform_key(platform);
}

// An error of detection: what failed, with an optional cause ("parse agent-sources.toml: ...").
struct DetectError {
  std::string context;
  std::string cause;  // empty when the context says everything

  // The context alone.
  const std::string& message() const { return context; }
  // The context, then ": " and the cause when there is one.
  std::string chained() const;
  bool operator==(const DetectError&) const = default;
};
static_assert(errors::Error<DetectError>);

// One command per platform; the macOS entry is carried as data and read by no lookup.
struct PlatformCommand {
  std::optional<std::string> macos;
  std::optional<std::string> linux;
  std::optional<std::string> windows;

  const std::optional<std::string>& for_platform(Platform platform) const;
  bool operator==(const PlatformCommand&) const = default;
};

struct AgentSourceSpec {
  std::optional<std::string> label;
  std::optional<std::string> package;
  PlatformCommand install;
  PlatformCommand upgrade;
  bool operator==(const AgentSourceSpec&) const = default;
};

struct AgentCommandSpec {
  std::string program;
  std::string version_arg = "--version";
  std::map<std::string, AgentSourceSpec> sources;  // ascending byte order of keys

  // The package of the source `source`; else, for "npm_global", "bun_global" and "npm_managed",
  // the first package among the sources in key order; else none.
  std::optional<std::string> package_for(std::string_view source) const;
  bool operator==(const AgentCommandSpec&) const = default;
};

struct AgentSourceCatalog {
  std::map<std::string, AgentCommandSpec> agents;
};

inline constexpr std::string_view kSourceCatalogFile = "agent-sources.toml";

// Reads `text` as a TOML catalog; errors carry the context "parse agent-sources.toml" and the
// TOML reader's error (a key given twice in one table is one) or the record's reading error.
std::expected<AgentSourceCatalog, DetectError> parse_source_catalog(std::string_view text);

// The embedded catalog.
std::expected<AgentSourceCatalog, DetectError> load_source_catalog();

// The agent's catalog entry; else, for an agent definition without one, a spec whose program is
// the first word of the definition's launch command (the id when it has none), "--version" and
// no sources; else "agent '<agent_id>' not found".
std::expected<AgentCommandSpec, DetectError> command_spec(const AgentSourceCatalog& catalog,
                                                          std::string_view agent_id);

// The npm package for the agent and source: the source's own, else the first package of any of
// the agent's sources in key order. None for an unknown agent or an unreadable catalog.
std::optional<std::string> source_package(std::string_view agent_id, std::string_view source);

// Whether source_package gives a package for "npm_global".
bool npm_global_package(std::string_view agent_id);

// The command of the agent's source for `action` ("install" or "upgrade", exactly) on
// `platform`. No fallback to other sources.
std::optional<std::string> source_command(std::string_view agent_id, std::string_view source,
                                          std::string_view action,
                                          Platform platform = kBuildPlatform);

}  // namespace qb::agents::detection

template <>
struct qb::json::Describe<qb::agents::detection::PlatformCommand> {
  using T = qb::agents::detection::PlatformCommand;
  static constexpr std::string_view name = "PlatformCommand";
  static constexpr auto fields = std::tuple{
      optional_field("macos", &T::macos),
      optional_field("linux", &T::linux),
      optional_field("windows", &T::windows),
  };
};

template <>
struct qb::json::Describe<qb::agents::detection::AgentSourceSpec> {
  using T = qb::agents::detection::AgentSourceSpec;
  static constexpr std::string_view name = "AgentSourceSpec";
  static constexpr auto fields = std::tuple{
      optional_field("label", &T::label),
      optional_field("package", &T::package),
      default_field("install", &T::install),
      default_field("upgrade", &T::upgrade),
  };
};

template <>
struct qb::json::Describe<qb::agents::detection::AgentCommandSpec> {
  using T = qb::agents::detection::AgentCommandSpec;
  static std::string default_version_arg() { return "--version"; }
  static constexpr std::string_view name = "AgentCommandSpec";
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      default_field("version_arg", &T::version_arg, json::WriteWhen::Always, &default_version_arg),
      default_field("sources", &T::sources),
  };
};

template <>
struct qb::json::Describe<qb::agents::detection::AgentSourceCatalog> {
  using T = qb::agents::detection::AgentSourceCatalog;
  static constexpr std::string_view name = "AgentSourceCatalog";
  static constexpr auto fields = std::tuple{default_field("agents", &T::agents)};
};
