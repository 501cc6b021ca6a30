/*
 * Stores each profile as a JSON file and keeps the display order under one key of the settings
 * file. Creating, updating and deleting go through lock_profile, and the lock object stays in a
 * local until the function returns. Create and delete touch the profile file first and the
 * settings second, so an error from the second step leaves the first one done. Listing joins the
 * loaded files with the stored order and tolerates entries that match no file. Reordering works
 * wholly inside the settings update and takes no profile lock.
 */
#include "core/profiles/store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include "core/agents/preferences/launcher.h"
#include "core/config/lock.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile_files.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

constexpr std::string_view kOrderKey = "profile_order";
// Has 36 characters; the cut-off of 252 in generate_profile_id is a multiple of that size, so a
// change here needs a new cut-off there.
constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kIdAttempts = 16;

std::string quoted(const std::filesystem::path& path) {
  return text::debug_quote(path.native());
}

std::string invalid_id(std::string_view id) {
  return "invalid profile id '" + std::string(id) + "'";
}

// Whether the file system reports anything at `path` (a failed query counts as nothing).
bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // The query does not follow links, so a symbolic link whose target is gone still counts as
  // taken.
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// The string entries of profile_order, trimmed, empty ones left out; empty when the key is
// missing or not an array.
std::vector<std::string> order_entries(const json::Json& root) {
  std::vector<std::string> out;
  if (!root.is_object()) return out;
  auto it = root.find(kOrderKey);
  if (it == root.end() || !it->is_array()) return out;
  for (const json::Json& entry : *it) {
    if (!entry.is_string()) continue;
    // The trimmed view points into the string held by `root`, so the entry is read by reference
    // and copied only when it is stored in `out`.
    std::string_view trimmed = text::trim_unicode_whitespace(entry.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

ProfileError settings_error(std::string message) {
  return ProfileError::internal(std::move(message));
}

// The id becomes a path component as it stands, so it must have passed is_valid_profile_id;
// delete_profile checks it before calling.
std::filesystem::path state_dir(std::string_view id) {
  return config::data_dir() / "profile-state" / std::string(id);
}

}  // namespace

std::string ProfileError::chained() const {
  return cause_ ? message_ + ": " + *cause_ : message_;
}

std::expected<ProfileLock, std::string> lock_profile(std::string_view id) {
  // The check precedes everything else because the id goes into the lock's file name; a refused id
  // creates neither folder nor lock file.
  if (!is_valid_profile_id(id)) return std::unexpected(invalid_id(id));
  if (auto made = ensure_profiles_dir(); !made) return std::unexpected(made.error().message());
  std::filesystem::path dir = profiles_dir();
  std::filesystem::path lock_file = dir / ("." + std::string(id) + ".json.lock");
  auto handle = config::lock_file_exclusive(lock_file);
  if (!handle) {
    return std::unexpected("lock profile '" + std::string(id) + "' at " + lock_file.string());
  }
  // Moving the handle into the result ties the lock to the caller's object, so a caller must keep
  // it in a named variable for as long as it works on the file.
  return ProfileLock{std::move(dir), std::string(id), std::move(*handle)};
}

std::expected<std::string, std::string> generate_profile_id(std::string_view provider) {
  std::string_view p = text::trim_unicode_whitespace(provider);
  if (!is_valid_profile_id(p)) {
    return std::unexpected("invalid provider id '" + std::string(p) +
                           "': generated profile ids require ^[a-z0-9_-]{1,64}$ provider ids");
  }
  // 51 characters of provider, a dash and 12 random characters make 64, the longest id allowed.
  // The provider has passed the check above and is plain ASCII, so the cut cannot split a
  // character.
  const std::string prefix(p.substr(0, 51));
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string candidate = prefix + "-";
    // 13 is the dash plus 12 characters. One round draws 16 bytes, which falls short when more
    // than four are dropped, hence the outer loop.
    while (candidate.size() < prefix.size() + 13) {
      std::array<std::uint8_t, 16> bytes{};
      if (auto filled = platform::secure_random_bytes(bytes); !filled)
        return std::unexpected(platform::random_bytes_error_text(filled.error()));
      for (std::uint8_t b : bytes) {
        // 252 = 7 * 36: dropping the larger bytes keeps every character equally likely.
        if (b >= 252 || candidate.size() == prefix.size() + 13) continue;
        // For example, byte 38 gives 38 % 36 = 2, the letter 'c'.
        candidate += kIdAlphabet[b % kIdAlphabet.size()];
      }
    }
    // This only looks; the name is not reserved. A taken candidate is discarded whole and the next
    // attempt draws 12 new characters.
    if (!path_taken(profile_path(candidate))) return candidate;
  }
  return std::unexpected("failed to generate a unique profile id for provider '" +
                         std::string(provider) + "' after " + std::to_string(kIdAttempts) +
                         " attempts");
}

std::expected<void, ProfileError> check_against_catalog(const ProfileDef& profile) {
  // Runs first, so its message wins over those below: a label of one space is reported as empty.
  if (auto valid = validate_profile(profile); !valid) {
    return std::unexpected(ProfileError::invalid(valid.error()));
  }
  if (text::has_control_character(profile.label)) {
    return std::unexpected(
        ProfileError::invalid("profile label must not contain control characters"));
  }
  const ProviderCatalog* provider = catalog::find_provider(profile.provider);
  if (provider == nullptr) {
    return std::unexpected(ProfileError::invalid("unknown provider '" + profile.provider + "'"));
  }
  for (const auto& [kind, config] : profile.api_configs) {
    // A disabled kind is not looked up, so a profile may keep settings for a kind its provider
    // lacks.
    if (!config.enabled) continue;
    std::optional<std::string_view> endpoint_id;
    if (config.endpoint_id) endpoint_id = *config.endpoint_id;
    if (provider->find_endpoint(kind, endpoint_id) != nullptr) continue;
    std::string message =
        "provider '" + profile.provider + "' does not support api kind '" + kind + "'";
    if (endpoint_id) message += " endpoint_id '" + std::string(*endpoint_id) + "'";
    return std::unexpected(ProfileError::invalid(std::move(message)));
  }
  return {};
}

std::expected<void, ProfileError> create_profile(const ProfileDef& profile) {
  // Checked before the lock is taken, so a refused profile leaves no folder, lock file or settings
  // change behind.
  if (auto checked = check_against_catalog(profile); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto lock = lock_profile(profile.id);
  if (!lock) return std::unexpected(ProfileError::internal(std::move(lock.error())));

  // The file comes before the order. If the settings step then fails, the profile exists without
  // an order entry and list_profiles puts it after the ordered ones.
  if (auto written = write_profile_file(profile_path(profile.id), profile.to_pretty_json());
      !written) {
    return std::unexpected(
        ProfileError::internal("save profile '" + profile.id + "'", written.error().chained()));
  }

  auto ordered =
      config::update_settings_json([&](json::Json& root) -> std::expected<void, std::string> {
        auto it = root.find(kOrderKey);
        if (it == root.end() || !it->is_array()) {
          json::set_member(root, kOrderKey, json::Json::array());
          // The key is looked up again because the earlier iterator may be the end or may no
          // longer be valid after the insertion.
          it = root.find(kOrderKey);
        }
        json::Json& order = *it;
        // Entries are compared untrimmed, so a stored " a " does not count as "a" and a second
        // entry is added; list_profiles still shows the profile once.
        bool present = std::any_of(order.begin(), order.end(), [&](const json::Json& e) {
          return e.is_string() && e.get_ref<const std::string&>() == profile.id;
        });
        if (!present) order.push_back(profile.id);
        return {};
      });
  if (!ordered) return std::unexpected(settings_error(std::move(ordered.error())));
  return {};
}

std::expected<bool, ProfileError> update_profile(std::string_view id,
                                                 const ProfileModification& modify) {
  if (!is_valid_profile_id(id)) return std::unexpected(ProfileError::internal(invalid_id(id)));
  const std::filesystem::path dir = profiles_dir();
  std::error_code ec;
  // The folder is inspected before locking because lock_profile would create it. With no folder
  // there is no profile, and the answer is false with nothing made on disk.
  auto dir_status = std::filesystem::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        ProfileError::internal("inspect " + quoted(dir), platform::os_error_text(ec)));
  }
  if (!std::filesystem::exists(dir_status)) return false;

  auto lock = lock_profile(id);
  if (!lock) return std::unexpected(ProfileError::internal(std::move(lock.error())));

  const std::filesystem::path path = profile_path(id);
  // Looked up under the lock, since another holder may have deleted the file while this call
  // waited.
  if (!path_taken(path)) return false;
  auto profile = read_profile_file(path);
  if (!profile) {
    return std::unexpected(
        ProfileError::internal(profile.error().message(), std::move(profile.error().cause)));
  }
  // The result is written back to the same path, so a file that claims another id is refused
  // before `modify` sees it.
  if (profile->id != id) {
    return std::unexpected(ProfileError::internal(
        "profile id '" + profile->id + "' does not match filename stem '" + std::string(id) + "'"));
  }
  // Runs while the lock is held, so `modify` must not call create, update or delete for the same
  // id: that call would wait for this lock.
  if (auto modified = modify(*profile); !modified) {
    return std::unexpected(ProfileError::invalid(std::move(modified.error())));
  }
  if (profile->id != id) {
    return std::unexpected(ProfileError::internal("profile update cannot change id '" +
                                                  std::string(id) + "' to '" + profile->id + "'"));
  }
  // The text is complete before the file is touched, so a profile that `modify` made invalid fails
  // here and the stored file stays as it was.
  auto text = serialize_profile(*profile);
  if (!text) {
    return std::unexpected(
        ProfileError::internal(text.error().message(), std::move(text.error().cause)));
  }
  if (auto written = write_profile_file(path, std::move(*text)); !written) {
    return std::unexpected(ProfileError::internal("save profile '" + std::string(id) + "'",
                                                  written.error().chained()));
  }
  return true;
}

std::expected<void, ProfileError> delete_profile(std::string_view id) {
  if (!is_valid_profile_id(id)) return std::unexpected(ProfileError::invalid(invalid_id(id)));
  auto lock = lock_profile(id);
  if (!lock) return std::unexpected(ProfileError::internal(std::move(lock.error())));

  const std::filesystem::path path = profile_path(id);
  std::error_code ec;
  // remove returns false without an error when there is no file; control then goes on to the
  // settings. A failure to remove the state folder is ignored and does not stop the cleanup.
  if (std::filesystem::remove(path, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir(id), ignored);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        ProfileError::internal("remove " + quoted(path), platform::os_error_text(ec)));
  }

  auto cleaned =
      config::update_settings_json([&](json::Json& root) -> std::expected<void, std::string> {
        auto it = root.find(kOrderKey);
        if (it != root.end() && it->is_array()) {
          // Rebuilding the array drops each occurrence: ["a", "b", "a"] without "a" becomes ["b"].
          // Entries are moved out of the old array, which is then replaced or removed along with
          // its key.
          json::Json kept = json::Json::array();
          for (json::Json& entry : *it) {
            if (!(entry.is_string() && entry.get_ref<const std::string&>() == id)) {
              kept.push_back(std::move(entry));
            }
          }
          if (kept.empty()) {
            json::remove_member(root, kOrderKey);
          } else {
            *it = std::move(kept);
          }
        }
        return agents::preferences::forget_profile(root, id);
      });
  if (!cleaned) return std::unexpected(settings_error(std::move(cleaned.error())));
  return {};
}

std::vector<ProfileDef> list_profiles() {
  std::vector<ProfileDef> profiles = schema::load_profile_dir();
  auto settings = config::read_settings_value();
  // Unreadable settings count as an empty order, which leaves the profiles as load_profile_dir
  // returned them.
  std::vector<std::string> order = settings ? order_entries(*settings) : std::vector<std::string>{};

  std::vector<ProfileDef> listed;
  listed.reserve(profiles.size());
  std::vector<bool> placed(profiles.size(), false);
  for (const std::string& entry : order) {
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      // `placed` is tested before the id because a placed profile has been moved from. It also
      // makes a repeated order entry find nothing the second time.
      if (!placed[i] && profiles[i].id == entry) {
        placed[i] = true;
        listed.push_back(std::move(profiles[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (!placed[i]) listed.push_back(std::move(profiles[i]));
  }
  return listed;
}

std::expected<void, ProfileError> reorder_profiles(std::span<const std::string> ids) {
  auto stored =
      config::update_settings_json([&](json::Json& root) -> std::expected<void, std::string> {
        std::vector<std::string> known;
        // The ids are read inside the settings update, so the new order reflects the files present
        // at that moment. Taking a profile lock here would reverse the lock order.
        for (ProfileDef& profile : schema::load_profile_dir())
          known.push_back(std::move(profile.id));
        auto is_known = [&](std::string_view id) {
          return std::find(known.begin(), known.end(), id) != known.end();
        };
        std::set<std::string, std::less<>> seen;
        json::Json result = json::Json::array();
        auto take = [&](std::string_view id) {
          // An id enters `seen` only if it has a file, and only its first appearance is stored.
          if (is_known(id) && seen.emplace(id).second) result.push_back(std::string(id));
        };
        // The three passes set the priority. With files a, b and c, a request of " c ", "zz", "c"
        // and a stored order of "b", "gone", they add c, then b, then a.
        for (const std::string& id : ids) take(text::trim_unicode_whitespace(id));
        for (const std::string& id : order_entries(root)) take(id);
        for (const std::string& id : known) take(id);
        json::set_member(root, kOrderKey, std::move(result));
        return {};
      });
  if (!stored) return std::unexpected(settings_error(std::move(stored.error())));
  return {};
}

bool move_legacy_keys(json::Json& object, std::string_view key,
                      std::span<const std::string> legacy_keys) {
  bool changed = false;
  for (const std::string& legacy : legacy_keys) {
    auto it = object.find(legacy);
    if (it == object.end()) continue;
    // The value is taken out before remove_member destroys the member that `it` points to.
    json::Json value = std::move(*it);
    json::remove_member(object, legacy);
    changed = true;
    // The order of `legacy_keys` decides, not the order in the object: with "old" before "older",
    // {"older":5,"old":1} keeps 1, and 5 is dropped because `key` exists by then.
    if (!object.contains(key)) json::set_member(object, key, std::move(value));
  }
  return changed;
}

}  // namespace qb::profiles
