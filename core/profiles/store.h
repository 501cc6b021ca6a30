#pragma once

// The profile store: the only writer of the profile files and of the display order
// ("profile_order" in settings.json).
//
// Every operation is synchronous file work; callers on the asynchronous runtime run it on the
// blocking-work pool. Each profile id has its own exclusive lock, the file ".<id>.json.lock" in
// the profiles folder, valid across threads and processes and waited for without limit.
// create/update/delete hold it from before their first file access until they return; create
// and delete take the settings lock while holding it (never the reverse). Readers take no lock:
// profile files and settings.json are always replaced whole. Nothing is rolled back when a later
// step fails. Profile files hold credentials: they are written 0600 in a 0700 folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/profiles/profile.h"

namespace qb::profiles {

// A write that failed. `Invalid`: the request cannot be honoured as it stands (web API status
// 400); `Internal`: a storage step failed (500).
class ProfileError {
 public:
  enum class Kind { Invalid, Internal };

  static ProfileError invalid(std::string message) {
    return ProfileError(Kind::Invalid, std::move(message), {});
  }
  static ProfileError internal(std::string message, std::optional<std::string> cause = {}) {
    return ProfileError(Kind::Internal, std::move(message), std::move(cause));
  }

  Kind kind() const { return kind_; }
  // The message alone, as callers show it.
  const std::string& message() const { return message_; }
  // The message, then ": " and the cause when there is one.
  std::string chained() const;
  // The lower-level error a storage step wraps.
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  ProfileError(Kind kind, std::string message, std::optional<std::string> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string message_;
  std::optional<std::string> cause_;
};
static_assert(errors::Error<ProfileError>);

// Proof that the caller holds the exclusive lock of one profile; released when destroyed (the
// lock file stays).
struct ProfileLock {
  std::filesystem::path dir;
  std::string id;
  platform::FileLock handle;
};

// Checks the id, creates the profiles folder and waits for the lock of ".<id>.json.lock".
// Errors: "invalid profile id '<id>'", "create <folder>", "lock profile '<id>' at <lock path>".
std::expected<ProfileLock, std::string> lock_profile(std::string_view id);

// "<provider, cut to 51 characters>-<12 of a-z0-9>" whose file does not exist yet. The provider
// is trimmed and must match ^[a-z0-9_-]{1,64}$. Creates nothing. Fails with "failed to generate
// random bytes: <OS error>" when the secure random source does.
std::expected<std::string, std::string> generate_profile_id(std::string_view provider);

// Validation, a label without control characters, a known provider ("custom" included), and a
// catalog endpoint for every enabled API kind (by kind and, when given, endpoint id). Always
// `Invalid` on failure.
std::expected<void, ProfileError> check_against_catalog(const ProfileDef& profile);

// Stores the profile under its id, replacing an existing file, and appends the id to
// profile_order unless it is already there.
std::expected<void, ProfileError> create_profile(const ProfileDef& profile);

// Receives the stored profile to change in place; a refusal is its message.
using ProfileModification = std::function<std::expected<void, std::string>(ProfileDef&)>;

// Reads the stored profile, applies `modify`, validates and stores the result. false when no
// profile of that id exists (nothing is written). settings.json is not touched.
std::expected<bool, ProfileError> update_profile(std::string_view id,
                                                 const ProfileModification& modify);

// Removes the profile's file and (when the file was there) its profile-state folder, the id from
// profile_order and from the agent preferences. An id without a file still has its references
// removed.
std::expected<void, ProfileError> delete_profile(std::string_view id);

// Every readable profile, first in profile_order's order, then the rest by label. Never fails.
std::vector<ProfileDef> list_profiles();

// Stores a profile_order that begins with the given ids (trimmed; unknown and repeated ones
// ignored), keeps the remaining order of the stored list and ends with the unlisted profiles;
// ids without a file are dropped.
std::expected<void, ProfileError> reorder_profiles(std::span<const std::string> ids);

// Moves the first present legacy key's value to `key` unless `key` is already there; every
// legacy key is removed (its place taken by the object's last member). True when any was
// present.
bool move_legacy_keys(json::Json& object, std::string_view key,
                      std::span<const std::string> legacy_keys);

}  // namespace qb::profiles
