#pragma once

// The built-in manifest of the guided installation ("startkit/settings.toml", compiled into the
// program) read into records, and the user's choices that select what of it applies. The
// manifest is parsed anew at every use; nothing is cached.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/startkit/payloads.h"

namespace qb::startkit {

// The name under which the manifest is compiled in.
inline constexpr std::string_view kManifestFile = "startkit/settings.toml";
inline constexpr std::string_view kManifestParseError = "parsing startkit/settings.toml";

// The platform names of the manifest's scripts, and the one this build plans for.
inline constexpr std::string_view kWindows = "windows";
inline constexpr std::string_view kMacos = "macos";
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kThisPlatform = kLinux;

// The scripts of one item per platform, relative to the startkit resource folder.
struct PlatformScript {
  std::optional<std::string> macos;
  std::optional<std::string> windows;
  std::optional<std::string> linux;
  std::vector<std::string> args;  // given after the script's path

  // The script for a platform name; none for another name.
  const std::optional<std::string>& for_platform(std::string_view platform) const;
};

struct StartkitItem {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  std::optional<std::string> description;
  std::vector<std::string> platforms;  // empty: every platform
  std::vector<std::string> include_if;
  std::vector<std::string> depends_on;
  std::optional<std::string> severity;
  bool managed = false;
  std::optional<std::string> plugin_dependency;
  std::optional<std::string> kind;
  std::optional<std::string> min_version;
  std::optional<std::string> program;
  std::optional<std::string> version_arg;
  std::optional<std::string> npm_package;
  std::optional<std::string> settings_key;
  bool secret = false;
  std::optional<PlatformScript> detect;
  std::optional<PlatformScript> install;
  std::optional<PlatformScript> repair;
};

struct StartkitInfo {
  std::string id;
  std::string name;
  std::uint32_t schema = 0;
  std::string version;
};

struct RunnerConfig {
  std::uint64_t default_timeout_secs = 600;  // the time limit of one script run
  std::vector<std::string> log_redact_keys;
};

// A download source: its label, the Node.js release index and downloads, the npm registry.
using SourceConfig = StartkitSourceView;

struct Manifest {
  StartkitInfo startkit;
  RunnerConfig runner;
  std::map<std::string, SourceConfig> sources;
  std::vector<StartkitItem> items;  // in document order

  // The first item with exactly this id.
  const StartkitItem* find_item(std::string_view id) const;
};

// The user's choices, as the window sends them.
struct StartkitChoices {
  std::vector<std::string> agents;
  std::string tunnel = "none";
  std::vector<std::string> channels;
  std::string source = "global";
  std::string toolchain_mode = "system";   // "toolchainMode"
  std::optional<bool> portable_toolchain;  // "portableToolchain"; null counts as absent
  bool shell_path = false;                 // "shellPath"

  // The toolchain mode, trimmed, is "managed" in any ASCII case.
  bool uses_managed_toolchain() const;
  // portableToolchain when given, else uses_managed_toolchain().
  bool uses_portable_toolchain() const;
};

// Reads the choices from a command argument: an object (unknown keys ignored) or an array of at
// most seven values in field order. The error is the record reader's message.
std::expected<StartkitChoices, std::string> read_choices(const json::Json& value);

// Reads a manifest text; the error is the reader's message (TOML syntax or record rules).
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The built-in manifest. The error is kManifestParseError (the reader's message is logged, not
// shown).
std::expected<Manifest, std::string> load_manifest();

// "startkit source '<source>' not found".
std::string source_not_found(std::string_view source);

// The source the choices name, else "global"; source_not_found(choices.source) when neither
// exists.
std::expected<SourceConfig, std::string> chosen_source(const Manifest& manifest,
                                                       const StartkitChoices& choices);

// The three folders of startkit work.
struct ScriptPaths {
  std::filesystem::path root;   // the startkit resource folder
  std::filesystem::path home;   // the data folder
  std::filesystem::path cache;  // <home>/cache/startkit
};
ScriptPaths script_paths(const std::filesystem::path& resource_folder,
                         const std::filesystem::path& data_folder);

// The startkit resource folder beside the program: the first of <exe dir>/_up_/resources/startkit,
// <exe dir>/../Resources/_up_/resources/startkit and <exe dir>/resources/startkit that exists,
// else the first. `exe_dir` is "." when the program's own path is unknown.
std::filesystem::path resource_folder(const std::filesystem::path& exe_dir);

// The "agents.<id>.cli" form: the agent id between prefix and suffix (possibly empty), for an
// id of at least 11 characters.
std::optional<std::string> agent_id_of_item(std::string_view item_id);

}  // namespace qb::startkit

namespace qb::json {

template <>
struct Describe<startkit::PlatformScript> {
  using R = startkit::PlatformScript;
  static constexpr std::string_view name = "PlatformScript";
  static constexpr auto fields = std::tuple{
      optional_field("macos", &R::macos).may_end_array(),
      optional_field("windows", &R::windows).may_end_array(),
      optional_field("linux", &R::linux).may_end_array(),
      default_field("args", &R::args).may_end_array(),
  };
};

template <>
struct Describe<startkit::StartkitItem> {
  using R = startkit::StartkitItem;
  static constexpr std::string_view name = "StartkitItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      default_field("group", &R::group).may_end_array(),
      default_field("category", &R::category).may_end_array(),
      optional_field("description", &R::description).may_end_array(),
      default_field("platforms", &R::platforms).may_end_array(),
      default_field("include_if", &R::include_if).may_end_array(),
      default_field("depends_on", &R::depends_on).may_end_array(),
      optional_field("severity", &R::severity).may_end_array(),
      default_field("managed", &R::managed).may_end_array(),
      optional_field("plugin_dependency", &R::plugin_dependency).may_end_array(),
      optional_field("kind", &R::kind).may_end_array(),
      optional_field("min_version", &R::min_version).may_end_array(),
      optional_field("program", &R::program).may_end_array(),
      optional_field("version_arg", &R::version_arg).may_end_array(),
      optional_field("npm_package", &R::npm_package).may_end_array(),
      optional_field("settings_key", &R::settings_key).may_end_array(),
      default_field("secret", &R::secret).may_end_array(),
      optional_field("detect", &R::detect).may_end_array(),
      optional_field("install", &R::install).may_end_array(),
      optional_field("repair", &R::repair).may_end_array(),
  };
};

template <>
struct Describe<startkit::StartkitInfo> {
  using R = startkit::StartkitInfo;
  static constexpr std::string_view name = "StartkitInfo";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("schema", &R::schema),
      field("version", &R::version),
  };
};

template <>
struct Describe<startkit::RunnerConfig> {
  using R = startkit::RunnerConfig;
  static constexpr std::uint64_t default_timeout() { return 600; }
  static constexpr std::string_view name = "RunnerConfig";
  static constexpr auto fields = std::tuple{
      default_field("default_timeout_secs", &R::default_timeout_secs, WriteWhen::Always,
                    &default_timeout)
          .may_end_array(),
      default_field("log_redact_keys", &R::log_redact_keys).may_end_array(),
  };
};

template <>
struct Describe<startkit::Manifest> {
  using R = startkit::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("startkit", &R::startkit),
      default_field("runner", &R::runner).may_end_array(),
      default_field("sources", &R::sources).may_end_array(),
      default_field("items", &R::items).may_end_array(),
  };
};

template <>
struct Describe<startkit::StartkitChoices> {
  using R = startkit::StartkitChoices;
  static std::string none() { return "none"; }
  static std::string global() { return "global"; }
  static std::string system() { return "system"; }
  static constexpr std::string_view name = "StartkitChoices";
  static constexpr auto fields = std::tuple{
      default_field("agents", &R::agents).may_end_array(),
      default_field("tunnel", &R::tunnel, WriteWhen::Always, &none).may_end_array(),
      default_field("channels", &R::channels).may_end_array(),
      default_field("source", &R::source, WriteWhen::Always, &global).may_end_array(),
      default_field("toolchainMode", &R::toolchain_mode, WriteWhen::Always, &system)
          .may_end_array(),
      optional_field("portableToolchain", &R::portable_toolchain).may_end_array(),
      default_field("shellPath", &R::shell_path).may_end_array(),
  };
};

}  // namespace qb::json
