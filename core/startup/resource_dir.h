#pragma once

// Start-up services of the programs: finding the companion programs (qb_launch, qb_tui) that
// ship beside the desktop program, and installing the program's logging.
//
// The build puts both beside quillbay_desktop (links in its output folder), and the installed
// layout has all three programs in one folder (<prefix>/bin), so the one place searched is the
// folder of the running program. An override variable names another file and is then the only
// path considered.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::startup {

// A program that ships beside the desktop program, and the environment variable that names
// another file for it.
struct Companion {
  std::string_view name;
  std::string_view override_var;
};

inline constexpr Companion kLauncherProgram{"qb_launch", "QUILLBAY_QB_LAUNCH_BIN"};
inline constexpr Companion kDashboardProgram{"qb_tui", "QUILLBAY_QB_TUI_BIN"};

// The folder of the running executable, when it can be found.
std::optional<std::filesystem::path> running_exe_dir();

// The file name of a companion with base name `name`: the name with the platform's executable
// suffix.
std::string companion_file_name(std::string_view name, bool windows);

// Finds `companion`. When its override variable is present (even empty) its value is the only
// path considered: it is returned when it names a regular file, otherwise the error
// "<var> is not a file: <path>". Without it the companion is looked for beside the running
// program; when that is no regular file the error is "<name> binary not found; searched:
// <path>; build it or set <var>".
std::expected<std::filesystem::path, std::string> resolve_companion_executable(
    const Companion& companion);

// The same search with the program's folder given (none: it cannot be found), for tests.
std::expected<std::filesystem::path, std::string> resolve_companion_executable_in(
    const Companion& companion, const std::optional<std::filesystem::path>& exe_dir);

// The data directory joined with "logs", then "runtime": the folder of the daily log files.
std::filesystem::path log_dir();

// Installs the process-wide logging (filter, console, daily log file in the data directory).
// Never fails; a second call changes nothing.
void init_logging();

}  // namespace qb::startup
