// Plugin manifests and pinned plugin sources. The input is a plugin.json text, optionally
// followed by a NUL byte and a repository URL. The manifest is parsed directly and found again
// through a scan of an installed plugin folder holding it; the URL goes through the pinned
// source checks, whose URLs keep what they promise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/plugins/manifest.h"
#include "core/plugins/package_source.h"
#include "core/plugins/registry.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

void sources(std::string_view url) {
  const std::string revision(40, 'a');
  const auto pinned = plugins::pinned_github_repo(url, revision);
  const auto archive = plugins::github_archive_url(url, revision);
  const auto raw = plugins::raw_github_url(url, revision, "plugin.json");
  fuzz::check(pinned.has_value() == archive.has_value() && pinned.has_value() == raw.has_value(),
              "the source URLs exist exactly for a pinned repository");
  if (!pinned) return;
  const auto& [owner, repo] = *pinned;
  fuzz::check(!owner.empty() && !repo.empty() && owner.find('/') == std::string::npos &&
                  repo.find('/') == std::string::npos,
              "a pinned repository has an owner and a name without slashes");
  fuzz::check(
      *archive == "https://github.com/" + owner + "/" + repo + "/archive/" + revision + ".zip",
      "the archive URL is built from the pinned repository");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view input = fuzz::as_text(data, size);
  const auto split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  if (split != std::string_view::npos) sources(input.substr(split + 1));

  auto manifest = plugins::parse_manifest(text);
  if (manifest) {
    (void)plugins::capabilities_to_json(manifest->capabilities);
  } else {
    fuzz::check(manifest.error().find(" at line ") != std::string::npos,
                "a manifest error carries its position");
  }

  const auto dir = fuzz::scratch_dir() / "installed";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "plugin");
  fuzz::write_file(dir / "plugin" / "plugin.json", text);
  plugins::PluginRegistry registry;
  plugins::scan_plugins_dir(dir, plugins::PluginSource::User, registry);
  fuzz::check(registry.size() <= 1, "one plugin folder gives at most one plugin");
  for (const auto& [id, entry] : registry) {
    fuzz::check(manifest.has_value() && id == text::trim_unicode_whitespace(manifest->id),
                "a scanned plugin is keyed by its trimmed manifest id");
    const auto summary = plugins::plugin_summary(entry);
    (void)plugins::summaries_to_json_text({summary});
  }
  return 0;
}
