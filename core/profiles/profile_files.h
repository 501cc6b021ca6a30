#pragma once

// Profile files: one "<id>.json" per profile in the "profiles" folder of the data directory,
// holding the pretty form of the profile. Checking a profile before it is stored, reading one
// file, loading one profile by id, listing the folder, and writing one file in the private form
// (folder 0700, file 0600: profile files hold credentials). Readers take no lock and rely on
// writers replacing files whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/fs/atomic.h"
#include "core/profiles/profile.h"

namespace qb::profiles {

// A failed file step: its message ("read \"<path>\"", "parse \"<path>\"", a validation text)
// and, where it wraps a lower error, that error's text.
struct ProfileFileError {
  std::string context;
  std::optional<std::string> cause;
  // The context alone.
  const std::string& message() const { return context; }
  // The context, then ": " and the cause when there is one.
  std::string chained() const;
  bool operator==(const ProfileFileError&) const = default;
};
static_assert(errors::Error<ProfileFileError>);

// 1 to 64 bytes, each of a-z, 0-9, "_" or "-".
bool is_valid_profile_id(std::string_view id);

// The data directory joined with "profiles".
std::filesystem::path profiles_dir();

// The profiles folder joined with "<id>.json". The id is not checked.
std::filesystem::path profile_path(std::string_view id);

// The first failing check, as its message: "invalid profile id '<id>': must match
// ^[a-z0-9_-]{1,64}$", "profile label must not be empty" (after trimming Unicode white space)
// or "profile must declare at least one api kind" (no API config enabled).
std::expected<void, std::string> validate_profile(const ProfileDef& profile);

// The file text of a valid profile: the validation message (no cause) otherwise.
std::expected<std::string, ProfileFileError> serialize_profile(const ProfileDef& profile);

// Reads and parses one profile file without checking it against its name or validating it:
// "read <path>" with the operating system's error (also for text that is not UTF-8), or
// "parse <path>" with the reader's error. Paths stand in quoted form.
std::expected<ProfileDef, ProfileFileError> read_profile_file(const std::filesystem::path& path);

// The profile stored under `id`, or none for an invalid id (no disk access) or a file that is
// missing or cannot be read or parsed. The stored id is not compared with `id`.
std::optional<ProfileDef> load_profile(std::string_view id);

// Creates the profiles folder (and a missing data directory) readable by the owner only; an
// existing folder keeps its mode.
std::expected<void, fs::ContextError> ensure_profiles_dir();

// Replaces the file at `path` atomically with `text`, mode 0600, after ensure_profiles_dir.
std::expected<void, fs::ContextError> write_profile_file(const std::filesystem::path& path,
                                                         std::string text);

namespace schema {

// Every readable profile of the profiles folder whose id equals its file stem, sorted stably by
// the lower-cased label (ties keep the folder's listing order). A missing or unlistable folder
// gives an empty list. A file named *.json that cannot be read or parsed, or whose id differs
// from its stem, is skipped with a warning (target common::profiles::schema). Records are not
// validated.
std::vector<ProfileDef> load_profile_dir();

}  // namespace schema

}  // namespace qb::profiles
