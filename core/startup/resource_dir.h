#pragma once

// Start-up services of the desktop program: finding the companion executables (qb-tui,
// qb-launch) that ship beside it, and installing the program's logging.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::startup {

// The folder of the running executable, when it can be found.
std::optional<std::filesystem::path> running_exe_dir();

// The file names tried for a companion executable with base name `base`, in search order:
// the bare name with the platform's executable suffix, then the name with the target triple.
std::vector<std::string> companion_file_names(std::string_view base, bool windows);

// The folders searched, in order, with folders equal (component by component) to an earlier
// one left out. `exe_dir` is the folder of the running executable (its five folders are left
// out when it is unknown); `source_tree` is the development tree fixed at build time.
std::vector<std::filesystem::path> companion_search_dirs(
    const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& source_tree);

// Every candidate path, folder-major: each folder combined with each file name.
std::vector<std::filesystem::path> companion_candidates(
    std::string_view base, const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& source_tree, bool windows);

// Finds the companion executable `base`. When the environment variable `override_var` is
// present (even empty) its value is the only path considered: it is returned when it names a
// regular file, otherwise the error "<var> is not a file: <path>". Without it the candidates
// are tried in order; when none is a regular file the error lists them all.
std::expected<std::filesystem::path, std::string> resolve_companion_executable(
    std::string_view base, std::string_view override_var);

// The same search with the executable folder and development tree given, for tests.
std::expected<std::filesystem::path, std::string> resolve_companion_executable_in(
    std::string_view base, std::string_view override_var,
    const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& source_tree);

// The data directory joined with "logs", then "runtime": the folder of the daily log files.
std::filesystem::path log_dir();

// Installs the process-wide logging (filter, console, daily log file in the data directory).
// Never fails; a second call changes nothing.
void init_logging();

}  // namespace qb::startup
