/*
 * Stores and loads profiles as JSON files, one per id. A single load goes from the id check
 * through profile_path to read_profile_file, while the folder listing reads each *.json file,
 * compares its id with its name and sorts the rest by label. For storing, serialize_profile
 * validates and gives the text, and write_profile_file prepares the folders and replaces the file.
 * These are two separate steps, so a caller must serialize first to have the profile checked.
 */
#include "core/profiles/profile_files.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <system_error>

#include "core/config/paths.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::profiles {
namespace {

constexpr std::string_view kSchemaTarget = "common::profiles::schema";

std::string quoted(const std::filesystem::path& path) {
  return text::debug_quote(path.native());
}

// Creates `dir` and its missing ancestors private (mode 0700).
std::expected<void, fs::ContextError> create_private_dir(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected(fs::ContextError{"create " + quoted(dir), made.error()});
  return {};
}

// Decodes one scalar of well-formed UTF-8 at `i` and advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // Goes through unsigned char because plain char may be signed, which would spoil the comparisons
  // and shifts below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte tells how many bytes follow, and the mask strips its length bits. For C3 A9,
  // extra is 1 and the mask 0x1F, so c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

// The Unicode lower-case form used to order labels: the C library's case table of the C.UTF-8
// locale, plus the one unconditional mapping to two characters (U+0130 to "i" and U+0307).
std::string unicode_lower(std::string_view label) {
  // Created once, on the first call, and kept. If the locale is not available the handle is null,
  // and characters beyond ASCII then keep their case.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // next_scalar relies on well-formed input, so other labels get ASCII lowering only.
  if (!text::is_valid_utf8(label)) return text::ascii_lower(label);
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    char32_t c = next_scalar(label, i);
    // Must come before towlower_l, which can return just one character.
    if (c == 0x130) {
      out += "i\u0307";
      continue;
    }
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    if (utf8 != locale_t{}) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string ProfileFileError::chained() const {
  return cause ? context + ": " + *cause : context;
}

bool is_valid_profile_id(std::string_view id) {
  // The length counts bytes, which equals characters here because only ASCII passes.
  if (id.empty() || id.size() > 64) return false;
  // Neither a dot nor a slash passes, so "a/b" is refused and an accepted id is a single file name
  // in the profiles folder.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::filesystem::path profiles_dir() {
  return config::data_dir() / "profiles";
}

std::filesystem::path profile_path(std::string_view id) {
  return profiles_dir() / (std::string(id) + ".json");
}

std::expected<void, std::string> validate_profile(const ProfileDef& profile) {
  if (!is_valid_profile_id(profile.id)) {
    return std::unexpected("invalid profile id '" + profile.id +
                           "': must match ^[a-z0-9_-]{1,64}$");
  }
  if (text::trim_unicode_whitespace(profile.label).empty()) {
    return std::unexpected(std::string("profile label must not be empty"));
  }
  // A config that is present but switched off does not count; an empty map fails as well.
  bool any_enabled = std::any_of(profile.api_configs.begin(), profile.api_configs.end(),
                                 [](const auto& entry) { return entry.second.enabled; });
  if (!any_enabled)
    return std::unexpected(std::string("profile must declare at least one api kind"));
  return {};
}

std::expected<std::string, ProfileFileError> serialize_profile(const ProfileDef& profile) {
  if (auto valid = validate_profile(profile); !valid) {
    return std::unexpected(ProfileFileError{std::move(valid.error()), std::nullopt});
  }
  // The writer replaces ill-formed UTF-8 rather than failing, so there is no failure to wrap.
  return profile.to_pretty_json();
}

std::expected<ProfileDef, ProfileFileError> read_profile_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    return std::unexpected(
        ProfileFileError{"read " + quoted(path), platform::os_error_text(bytes.error().cause)});
  }
  // Checked before parsing, so ill-formed text is reported as a read failure and not as a parse
  // failure.
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        ProfileFileError{"read " + quoted(path), "stream did not contain valid UTF-8"});
  }
  auto profile = ProfileDef::from_json(*bytes);
  if (!profile) {
    return std::unexpected(ProfileFileError{"parse " + quoted(path), profile.error().message()});
  }
  return *std::move(profile);
}

std::optional<ProfileDef> load_profile(std::string_view id) {
  // Must precede profile_path, which joins any text it is given.
  if (!is_valid_profile_id(id)) return std::nullopt;
  auto profile = read_profile_file(profile_path(id));
  if (!profile) return std::nullopt;
  return *std::move(profile);
}

std::expected<void, fs::ContextError> ensure_profiles_dir() {
  // The data directory is made in a step of its own, so a failure there names that directory and
  // not the profiles folder.
  if (auto made = create_private_dir(config::data_dir()); !made) return made;
  return create_private_dir(profiles_dir());
}

std::expected<void, fs::ContextError> write_profile_file(const std::filesystem::path& path,
                                                         std::string text) {
  // Prepares profiles_dir() whatever `path` is; a path elsewhere needs its folder to exist
  // already.
  if (auto made = ensure_profiles_dir(); !made) return made;
  return fs::write_atomic(path, std::move(text), 0600);
}

namespace schema {

std::vector<ProfileDef> load_profile_dir() {
  std::vector<ProfileDef> profiles;
  std::error_code ec;
  std::filesystem::directory_iterator it(profiles_dir(), ec);
  if (ec) return profiles;
  // The error_code forms are used throughout so that a folder problem ends the listing instead of
  // throwing; profiles read up to then are still returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    // The match is exact: "work.json.tmp" has the extension ".tmp", and a file named just ".json"
    // has none, so both are passed over without a warning.
    if (path.extension() != ".json") continue;
    auto profile = read_profile_file(path);
    if (!profile) {
      log::warn(kSchemaTarget, "[profiles] skipping {}: {}", quoted(path),
                profile.error().message());
      continue;
    }
    std::string stem = path.stem().native();
    // A stem that is not UTF-8 is treated as empty, so it matches no ordinary id and its raw bytes
    // stay out of the warning.
    if (!text::is_valid_utf8(stem)) stem.clear();
    if (profile->id != stem) {
      log::warn(kSchemaTarget, "[profiles] skipping {}: id '{}' != filename stem '{}'",
                quoted(path), profile->id, stem);
      continue;
    }
    profiles.push_back(*std::move(profile));
  }
  // Each label is lowered once and paired with its position, so the sort moves small pairs and not
  // whole profiles. Labels "beta", "Alpha", "alpha" give ("beta", 0), ("alpha", 1), ("alpha", 2),
  // which sort to the positions 1, 2, 0.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    keys.emplace_back(unicode_lower(profiles[i].label), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProfileDef> sorted;
  sorted.reserve(profiles.size());
  // Each position occurs once in the keys, so no profile is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(profiles[index]));
  return sorted;
}

}  // namespace schema

}  // namespace qb::profiles
