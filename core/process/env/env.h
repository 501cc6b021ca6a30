#pragma once

// The environment handed to every child process: a snapshot of this program's environment,
// taken once per run, whose search path is widened with the usual Node.js, npm and Volta command
// folders and, by the settings, with the managed toolchain and the plugin command folder.
//
// Callers that spawn a child clear the inherited environment and apply every entry of
// child_path(), then add their own variables on top.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/platform/search_path.h"

namespace qb::process::env {

// Variable name -> value, without order. Names are compared exactly, as Linux compares them:
// the search path is the entry named platform::kPathName, and "path" or "Path" are other
// variables.
using EnvMap = std::unordered_map<std::string, std::string>;

// The value of the entry named exactly platform::kPathName, or nothing.
std::optional<std::string> find_path_value(const EnvMap& env);

// Stores `value` under platform::kPathName; entries of other names are left alone.
void set_path_value(EnvMap& env, std::string value);

// Windows names environment variables without regard to letter case, so there the search path
// is the entry named "path" in any ASCII case; with several such entries, the first name in byte
// order. Not used on Linux.
std::optional<std::string> windows_find_path_value(const EnvMap& env);

// Removes every entry named "path" in any ASCII case, then stores `value` under
// platform::kPathName: the Windows way of setting the search path.
void windows_set_path_value(EnvMap& env, std::string value);

// Whether two folder texts are equal ignoring ASCII letter case (PATH folders are compared so
// throughout the program).
bool same_folder_text(std::string_view a, std::string_view b);

// This program's environment as it is now. Entries without "=" are left out.
EnvMap read_process_env();

// The folders where Node.js, npm global packages and Volta usually put their commands, in the
// order they are appended to the base search path. Linux homes of these tools:
//   npm global packages:  $HOME/.npm-global/bin and $HOME/.local/bin (the usual user prefixes)
//   Node.js itself:       /usr/local/bin (the official tarballs and `make install`)
//   Volta shims:          $VOLTA_HOME/bin, else $HOME/.volta/bin
// A candidate whose variable is unset or empty is left out.
std::vector<std::filesystem::path> node_folder_candidates(const EnvMap& env);

// Builds a base environment from `program_env`: every existing candidate not already on the
// search path (ignoring ASCII case) is appended after the existing pieces, empty pieces kept;
// the result is always stored under platform::kPathName. Logs the "[env] enriched environment"
// line.
EnvMap build_base_env_from(EnvMap program_env,
                           const std::vector<std::filesystem::path>& candidates);

// build_base_env_from on this program's environment and node_folder_candidates of it.
EnvMap build_base_env();

// The base environment, built on first use under a one-time initialisation and shared
// read-only afterwards. Callers copy what they need.
const EnvMap& shared_env_cache();

// Data directory / "plugins" / "node_modules" / ".bin"; existence is not checked.
std::filesystem::path plugin_bin_dir();

// What the settings add to a child's environment. A folder is set only when its setting is on.
struct ToolchainFolders {
  std::optional<std::filesystem::path> git_dir;         // managed Git command folder
  std::optional<std::filesystem::path> node_dir;        // managed Node.js command folder
  std::optional<std::filesystem::path> plugin_bin_dir;  // plugin command folder
};

// Puts `folder` first on the search path when something exists at it and no piece equals it
// exactly (byte for byte). The managed toolchain's folders are added so.
void prepend_existing_folder(EnvMap& env, const std::filesystem::path& folder);

// Applies the settings-driven folders to a copy of the base environment: Git, then Node.js (so
// Node.js ends before Git), then the plugin command folder first of all. When the plugin folder
// exists, blank pieces are dropped from the search path and the folder is inserted unless it is
// already there (ignoring ASCII case).
void apply_toolchain_folders(EnvMap& env, const ToolchainFolders& folders);

// The complete environment for a child: a fresh copy of the base environment with the current
// settings applied. Never fails.
EnvMap child_path();

// The entries of `env` whose name one of `allowed` names: a pattern ending in "*" names every
// variable that starts with the text before it ("LC_*"), any other pattern one exact name.
// Names are compared exactly, as Linux compares them.
EnvMap retain_allowed(const EnvMap& env, const std::vector<std::string>& allowed);

}  // namespace qb::process::env
