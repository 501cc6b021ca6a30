/*
 * Builds the environment maps given to child processes. The process environment is read once, its
 * search path is extended with common Node folders, and the result is cached for the life of the
 * process. child_path copies that cache and puts the toolchain folders chosen by the settings in
 * front, so the cached map itself never changes. The windows_ functions apply case-insensitive
 * rules for the name of the path variable, while the plain ones look up one exact name.
 */
#include "core/process/env/env.h"

#include <algorithm>
#include <system_error>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/log/log.h"
#include "core/platform/search_path.h"
#include "core/text/trim.h"
#include "core/toolchain/runtime.h"

extern char** environ;

namespace qb::process::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "common::process::env";

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_path_name(std::string_view name) {
  return same_folder_text(name, "path");
}

// A dangling symbolic link counts as present, since symlink_status looks at the link itself. The
// error_code overloads report failures without throwing.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

std::string env_value(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// Folds ASCII letters only and does not normalise paths: "/Opt/Bin" equals "/opt/bin", but
// "/opt/bin/" does not.
bool same_folder_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::optional<std::string> find_path_value(const EnvMap& env) {
  auto it = env.find(std::string(platform::kPathName));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

void set_path_value(EnvMap& env, std::string value) {
  env.insert_or_assign(std::string(platform::kPathName), std::move(value));
}

// With several spellings present the smallest name in byte order wins, so "PATH" is taken before
// "Path" because capitals sort first.
std::optional<std::string> windows_find_path_value(const EnvMap& env) {
  const std::pair<const std::string, std::string>* first = nullptr;
  for (const auto& entry : env) {
    if (is_path_name(entry.first) && (first == nullptr || entry.first < first->first))
      first = &entry;
  }
  if (first == nullptr) return std::nullopt;
  return first->second;
}

void windows_set_path_value(EnvMap& env, std::string value) {
  // All spellings go before the insert; otherwise an old "Path" could stay beside the new entry.
  std::erase_if(env, [](const auto& entry) { return is_path_name(entry.first); });
  env.insert_or_assign(std::string(platform::kPathName), std::move(value));
}

EnvMap read_process_env() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = text.find('=');
    // "=x" has no name; such entries cannot be passed on meaningfully.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// The order here is the order in which build_base_env_from appends. An empty variable counts as
// unset, and a set VOLTA_HOME replaces the ".volta" folder under HOME.
std::vector<fs::path> node_folder_candidates(const EnvMap& env) {
  std::vector<fs::path> out;
  const std::string home = env_value(env, "HOME");
  if (!home.empty()) {
    out.push_back(fs::path(home) / ".npm-global" / "bin");
    out.push_back(fs::path(home) / ".local" / "bin");
  }
  out.emplace_back("/usr/local/bin");
  const std::string volta_home = env_value(env, "VOLTA_HOME");
  if (!volta_home.empty()) {
    out.push_back(fs::path(volta_home) / "bin");
  } else if (!home.empty()) {
    out.push_back(fs::path(home) / ".volta" / "bin");
  }
  return out;
}

// Candidates are appended, so folders already on the path keep precedence in a lookup. Checking
// against the growing list also drops a candidate given twice.
EnvMap build_base_env_from(EnvMap program_env, const std::vector<fs::path>& candidates) {
  auto pieces = platform::split_path_list(find_path_value(program_env).value_or(""));
  for (const auto& candidate : candidates) {
    const std::string text = candidate.string();
    const bool listed = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return same_folder_text(piece, text);
    });
    if (listed) continue;
    std::error_code ec;
    // Missing folders and plain files are left out; a failed check counts as missing.
    if (fs::is_directory(candidate, ec)) pieces.push_back(text);
  }
  const std::size_t entries = pieces.size();
  set_path_value(program_env, platform::join_path_list(pieces));
  log::info(kLogTarget, "[env] enriched environment ({} vars, PATH has {} entries)",
            program_env.size(), entries);
  return program_env;
}

EnvMap build_base_env() {
  EnvMap env = read_process_env();
  auto candidates = node_folder_candidates(env);
  return build_base_env_from(std::move(env), candidates);
}

// Changes to the process environment after the first call are not seen. The reference stays valid
// until static destruction, and callers copy the map to alter it.
const EnvMap& shared_env_cache() {
  // A function-local static is initialised exactly once; concurrent first callers wait for it.
  static const EnvMap base = build_base_env();
  return base;
}

fs::path plugin_bin_dir() {
  return config::data_dir() / "plugins" / "node_modules" / ".bin";
}

void prepend_existing_folder(EnvMap& env, const fs::path& folder) {
  if (!exists_any(folder)) return;
  const std::string text = folder.string();
  const auto current = find_path_value(env).value_or("");
  auto pieces = platform::split_path_list(current);
  // An entry already listed keeps its place and is not moved to the front. This comparison is
  // exact, unlike the case-insensitive one for the plugin folder.
  if (std::find(pieces.begin(), pieces.end(), text) != pieces.end()) return;
  // Joining onto an empty value would leave a trailing separator, which means an empty entry.
  set_path_value(env, current.empty() ? text : text + platform::kPathSeparator + current);
}

// Each step prepends, so the last one applied is searched first: with all three folders present
// and new, "/usr/bin" becomes plugin, node, git, "/usr/bin".
void apply_toolchain_folders(EnvMap& env, const ToolchainFolders& folders) {
  if (folders.git_dir) prepend_existing_folder(env, *folders.git_dir);
  if (folders.node_dir) prepend_existing_folder(env, *folders.node_dir);
  if (folders.plugin_bin_dir && exists_any(*folders.plugin_bin_dir)) {
    const std::string text = folders.plugin_bin_dir->string();
    std::vector<std::string> pieces;
    for (auto& piece : platform::split_path_list(find_path_value(env).value_or(""))) {
      // Blank entries are dropped, and the path is written back even when the plugin folder was
      // already listed.
      if (!text::is_ascii_blank(piece)) pieces.push_back(std::move(piece));
    }
    const bool listed = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return same_folder_text(piece, text);
    });
    if (!listed) pieces.insert(pieces.begin(), text);
    set_path_value(env, platform::join_path_list(pieces));
  }
}

// Works on a copy of the cache and consults the settings on each call, so folders from one call do
// not pile up in the next.
EnvMap child_path() {
  EnvMap env = shared_env_cache();
  const auto settings = config::load_settings();
  ToolchainFolders folders;
  if (settings->portable_toolchain) {
    folders.git_dir = toolchain::git_path_dir();
    folders.node_dir = toolchain::node_path_dir();
  }
  if (settings->toolchain_mode) folders.plugin_bin_dir = plugin_bin_dir();
  apply_toolchain_folders(env, folders);
  return env;
}

// A trailing "*" matches any ending, so "LC_*" keeps "LC_ALL" and "*" alone keeps everything.
// Elsewhere the star is literal, matching is case-sensitive, and an empty list keeps nothing.
EnvMap retain_allowed(const EnvMap& env, const std::vector<std::string>& allowed) {
  auto named = [&](std::string_view name) {
    return std::any_of(allowed.begin(), allowed.end(), [&](std::string_view pattern) {
      if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
      return name == pattern;
    });
  };
  EnvMap out;
  for (const auto& [name, value] : env) {
    if (named(name)) out.emplace(name, value);
  }
  return out;
}

}  // namespace qb::process::env
