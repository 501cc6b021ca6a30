// The readers of the configuration migration: the input is one profile file of an older release
// in the data folder's "profiles" and, when it is a JSON object, a settings.json document too.
// Every rewrite the legacy profile pass plans is a valid profile for the catalog, and a pass over
// its own output plans nothing; normalising settings twice changes nothing the second time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/json/parse.h"
#include "core/migration/legacy_profiles.h"
#include "core/migration/settings.h"
#include "core/profiles/legacy_profile.h"
#include "core/profiles/profile.h"
#include "core/profiles/store.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  fuzz::quiet_logging();
  const auto& dir = fuzz::scratch_dir();
  const std::filesystem::path profiles = dir / "profiles";
  std::filesystem::create_directories(profiles);
  const std::filesystem::path file = profiles / "p.json";
  const std::string_view text = fuzz::as_text(data, size);
  fuzz::write_file(file, text);

  if (auto document = json::parse(text)) {
    (void)profiles::MigrationProfile::from_json_value(*document);
    json::Json settings = *document;
    migration::normalize_settings(settings);
    fuzz::check(!migration::normalize_settings(settings), "normalised settings stay as they are");
  }

  for (const migration::MigrationChange& change : migration::legacy_profile_changes(dir)) {
    const auto* write = std::get_if<migration::MigrationChange::Write>(&change.change);
    fuzz::check(write != nullptr && write->path == file, "the pass plans writes of listed files");
    auto profile = profiles::ProfileDef::from_json(write->contents);
    fuzz::check(profile.has_value(), "a planned profile reads back");
    fuzz::check(profiles::check_against_catalog(*profile).has_value(),
                "a planned profile is valid for the catalog");
    fuzz::write_file(file, write->contents);
    fuzz::check(migration::legacy_profile_changes(dir).empty(),
                "the pass over its own output plans nothing");
  }
  return 0;
}
