#pragma once

// Where detection looks for agent CLIs: the folders of the search path, the package managers'
// command folders and the well-known per-user install folders, and the order-preserving
// de-duplication of folder and file lists by path identity.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/detection/catalog.h"
#include "core/process/env/env.h"

namespace qb::agents::detection {

using PathList = std::vector<std::filesystem::path>;

// Windows package managers' shim folders from ChocolateyInstall ("bin"), SCOOP and
// SCOOP_GLOBAL ("shims"), in that order; a variable that is unset or not UTF-8 adds nothing.
PathList windows_package_manager_dirs(const process::env::EnvMap& env);

// Homebrew on Linux: /home/linuxbrew/.linuxbrew/bin, then `home`/.linuxbrew/bin.
PathList linux_package_manager_dirs(const std::filesystem::path& home);

// The package managers' command folders of this platform for the current home, de-duplicated.
PathList package_manager_bin_dirs();

// Per-user install folders of agent CLIs and Node.js tools, searched after the package
// managers' folders: ~/.npm-global/bin, ~/.volta/bin, ~/.bun/bin, ~/.local/bin, /usr/local/bin.
PathList known_dirs(const std::filesystem::path& home);

// The paths whose identity (path_identity) was not seen earlier in the list, in input order,
// each unchanged.
PathList dedupe_paths(PathList paths);

// The file names tried for `program` in one folder: the program alone when it has an extension
// or on Linux; on Windows also with ".exe", ".cmd", ".bat" and ".ps1".
std::vector<std::string> candidate_names(std::string_view program,
                                         Platform platform = kBuildPlatform);

// The candidate names in `folder` that are regular files the user may execute (links
// followed), in candidate order.
PathList executable_files_in(const std::filesystem::path& folder, std::string_view program);

// The executables named `program` in the folders of a ":"-separated search path; empty and
// relative entries are skipped. De-duplicated.
PathList hits_on_path(const std::optional<std::string>& path_value, std::string_view program);

// The executables named `program` in `dirs`, in folder order, de-duplicated.
PathList hits_in_dirs(const PathList& dirs, std::string_view program);

}  // namespace qb::agents::detection
