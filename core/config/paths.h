#pragma once

// The data directory, the home directory and the fixed entries of the data directory. Every
// call reads the environment anew; nothing here is cached and nothing fails.

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::config {

// Always an absolute path. QUILLBAY_DATA_DIR (valid UTF-8, trimmed, "~" expanded) when that
// gives an absolute path; a blank or relative value is ignored as if unset, as the XDG base
// directory rules do for relative paths, so the data folder never depends on the current folder.
// Otherwise the home directory joined with ".quillbay", and "/.quillbay" when no home directory
// is known at all.
std::filesystem::path data_dir();

// The first absolute path of: HOME, USERPROFILE (each only when valid UTF-8; an empty or relative
// value counts as unset) and the account's home folder from the password database. Empty when
// none of them gives one.
std::filesystem::path home_dir();

// "~" alone gives the home directory; "~/rest" the home directory joined with rest (an empty
// rest keeps a trailing separator, an absolute rest replaces the home directory). Any other
// text is returned unchanged as a path.
std::filesystem::path expand_tilde(std::string_view text);

// The data directory joined with "settings.json".
std::filesystem::path settings_path();

// The data directory joined with "workspaces": the built-in workspace.
std::filesystem::path workspaces_dir();

// The data directory joined with "state" and then with `file_name`.
std::filesystem::path state_file_path(std::string_view file_name);

// Creates the data directory (private, with fs::create_private_dirs), checks it with
// check_data_dir the first time this process sees it, creates a default settings.json when none
// exists, and the "workspaces" and "state" folders. Logs each failure and never reports one.
// Runs each time the settings cache is filled or reloaded, so every start-up path runs it.
void ensure_data_dirs();

// The start-up check of an existing data directory (followed when it is a link): when it
// belongs to another user, logs a warning naming the folder, its owner's uid and its mode, and
// changes nothing; when it is ours and its group or others have any access, restricts it to
// 0700 and logs a warning naming the folder and its former mode (or why it could not be
// changed). A private folder of ours, or nothing at `dir`, logs nothing.
void check_data_dir(const std::filesystem::path& dir);

// The 22-byte content of a default settings.json: {"workspaces": []} in the pretty form.
inline constexpr std::string_view kDefaultSettingsText = "{\n  \"workspaces\": []\n}";

// Component equality of two paths, without file-system access: roots and components are
// compared in order; repeated separators, a trailing separator and "." components (except one
// at the very start of a relative path) are ignored; ".." is compared, not resolved; letter case
// counts.
bool components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Equal by components, or else both resolve to canonical forms that are equal by components.
// A path that cannot be resolved equals only the paths that are component-equal to it.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a stored list element denotes `path`: the text trimmed, "~" expanded, then compared
// with paths_equal.
bool path_matches(std::string_view text, const std::filesystem::path& path);

}  // namespace qb::config
