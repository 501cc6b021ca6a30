/*
 * Turns the compiled-in TOML manifest into records and answers questions about it and about the
 * user's choices. The text is parsed to a JSON value first and then read by the record reader, so
 * syntax errors and record errors leave by the same path as one message. The remaining functions
 * are lookups that pick a script, an item, a source or a folder, each with its own fallback.
 */
#include "core/startkit/manifest.h"

#include "core/log/log.h"
#include "core/resources/embedded.h"
#include "core/text/unicode.h"
#include "core/toml/json_value.h"

namespace qb::startkit {

namespace {
constexpr std::string_view kTarget = "quillbay_desktop::startkit";
}

const std::optional<std::string>& PlatformScript::for_platform(std::string_view platform) const {
  // The function returns a reference, so the answer for an unknown platform needs an object that
  // outlives the call.
  static const std::optional<std::string> none;
  if (platform == kWindows) return windows;
  if (platform == kMacos) return macos;
  if (platform == kLinux) return linux;
  return none;
}

// The pointer leads into items, so it is valid only while the manifest lives and its items are not
// changed.
const StartkitItem* Manifest::find_item(std::string_view id) const {
  for (const auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// For example, " Managed " counts as managed.
bool StartkitChoices::uses_managed_toolchain() const {
  return text::ascii_lower(text::trim_unicode_whitespace(toolchain_mode)) == "managed";
}

// An explicit false wins even when the mode is "managed".
bool StartkitChoices::uses_portable_toolchain() const {
  return portable_toolchain.value_or(uses_managed_toolchain());
}

std::expected<StartkitChoices, std::string> read_choices(const json::Json& value) {
  auto choices = json::from_json<StartkitChoices>(value);
  if (!choices) return std::unexpected(choices.error().message());
  return std::move(*choices);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto document = toml::parse_as_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto manifest = json::from_json<Manifest>(*document);
  if (!manifest) return std::unexpected(manifest.error().message());
  return std::move(*manifest);
}

std::expected<Manifest, std::string> load_manifest() {
  auto text = resources::embedded_file(kManifestFile);
  // A missing embedded file becomes an error of the same type, so both failures share the logging
  // below.
  auto manifest = text ? parse_manifest(*text)
                       : std::expected<Manifest, std::string>(std::unexpected("not compiled in"));
  if (!manifest) {
    log::warn(kTarget, "{}: {}", kManifestParseError, manifest.error());
    return std::unexpected(std::string(kManifestParseError));
  }
  return manifest;
}

std::string source_not_found(std::string_view source) {
  return "startkit source '" + std::string(source) + "' not found";
}

std::expected<SourceConfig, std::string> chosen_source(const Manifest& manifest,
                                                       const StartkitChoices& choices) {
  if (auto it = manifest.sources.find(choices.source); it != manifest.sources.end())
    return it->second;
  // The error below names the source that was asked for, not the fallback.
  if (auto it = manifest.sources.find("global"); it != manifest.sources.end()) return it->second;
  return std::unexpected(source_not_found(choices.source));
}

ScriptPaths script_paths(const std::filesystem::path& resource_folder,
                         const std::filesystem::path& data_folder) {
  return ScriptPaths{resource_folder, data_folder, data_folder / "cache" / "startkit"};
}

std::filesystem::path resource_folder(const std::filesystem::path& exe_dir) {
  const std::filesystem::path candidates[] = {
      exe_dir / "_up_" / "resources" / "startkit",
      exe_dir / ".." / "Resources" / "_up_" / "resources" / "startkit",
      exe_dir / "resources" / "startkit",
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    (void)std::filesystem::status(candidate, ec);
    // The error_code overloads do not throw, so a candidate whose status cannot be read is passed
    // over and the next one is tried.
    if (!ec && std::filesystem::exists(candidate, ec)) return candidate;
  }
  return candidates[0];
}

std::optional<std::string> agent_id_of_item(std::string_view item_id) {
  constexpr std::string_view prefix = "agents.";
  constexpr std::string_view suffix = ".cli";
  // Prefix and suffix could otherwise share a dot: "agents.cli" has 10 characters and passes both
  // tests below, and 10 - 7 - 4 would wrap around as an unsigned length.
  if (item_id.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!item_id.starts_with(prefix) || !item_id.ends_with(suffix)) return std::nullopt;
  // "agents.foo.cli" gives 14 - 7 - 4 = 3 characters from position 7, "foo"; "agents..cli" gives
  // an empty id, not none.
  return std::string(item_id.substr(prefix.size(), item_id.size() - prefix.size() - suffix.size()));
}

}  // namespace qb::startkit
