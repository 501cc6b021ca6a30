/*
 * Builds the ordered folder lists to search for a command-line program and finds the executable
 * files in them. hits_on_path splits a search path and passes its absolute entries to
 * hits_in_dirs, which asks executable_files_in about each folder; that one tests the names from
 * candidate_names. Order is priority throughout: dedupe_paths runs last and keeps the earliest of
 * several paths with one identity.
 */
#include "core/agents/detection/search_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/agents/detection/classify.h"
#include "core/config/paths.h"
#include "core/platform/search_path.h"
#include "core/text/unicode.h"

namespace qb::agents::detection {

namespace fs = std::filesystem;

PathList windows_package_manager_dirs(const process::env::EnvMap& env) {
  PathList out;
  auto add = [&](const char* name, const char* leaf) {
    auto it = env.find(name);
    if (it == env.end() || !text::is_valid_utf8(it->second)) return;
    // An empty value passes both checks and leaves the bare relative leaf, so an empty
    // SCOOP_GLOBAL gives "shims".
    out.push_back(fs::path(it->second) / leaf);
  };
  add("ChocolateyInstall", "bin");
  add("SCOOP", "shims");
  add("SCOOP_GLOBAL", "shims");
  return out;
}

PathList linux_package_manager_dirs(const fs::path& home) {
  return {fs::path("/home/linuxbrew/.linuxbrew/bin"), home / ".linuxbrew" / "bin"};
}

PathList package_manager_bin_dirs() {
  return dedupe_paths(linux_package_manager_dirs(config::home_dir()));
}

PathList known_dirs(const fs::path& home) {
  return {home / ".npm-global" / "bin", home / ".volta" / "bin", home / ".bun" / "bin",
          home / ".local" / "bin", fs::path("/usr/local/bin")};
}

PathList dedupe_paths(PathList paths) {
  std::set<std::string> seen;
  PathList out;
  for (auto& path : paths) {
    if (seen.insert(path_identity(path)).second) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> candidate_names(std::string_view program, Platform platform) {
  std::string name = fs::path(std::string(program)).filename().string();
  auto dot = name.rfind('.');
  // A leading dot starts no extension: on Windows ".hidden" gets all five names, "node.exe" only
  // itself.
  bool has_extension = dot != std::string::npos && dot != 0;
  if (has_extension || platform != Platform::Windows) return {std::string(program)};
  std::vector<std::string> out{std::string(program)};
  for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"})
    out.push_back(std::string(program) + ext);
  return out;
}

PathList executable_files_in(const fs::path& folder, std::string_view program) {
  PathList out;
  for (const auto& name : candidate_names(program)) {
    fs::path candidate = folder / name;
    struct stat st {};
    // stat follows links, so a dangling one fails here. Folders must be dropped before the access
    // check, because X_OK on a folder only means it can be entered.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

PathList hits_on_path(const std::optional<std::string>& path_value, std::string_view program) {
  if (!path_value) return {};
  PathList dirs;
  for (const auto& entry : platform::split_path_list(*path_value)) {
    // The empty test comes first because front() on an empty string is undefined.
    if (entry.empty() || entry.front() != '/') continue;
    dirs.emplace_back(entry);
  }
  return hits_in_dirs(dirs, program);
}

PathList hits_in_dirs(const PathList& dirs, std::string_view program) {
  PathList found;
  for (const auto& dir : dirs) {
    for (auto& file : executable_files_in(dir, program)) found.push_back(std::move(file));
  }
  return dedupe_paths(std::move(found));
}

}  // namespace qb::agents::detection
