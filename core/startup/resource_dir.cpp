/*
 * Locates a companion program from an environment variable or from the running program's folder,
 * and sets up logging under the data directory. Failed searches come back as error text that names
 * the path tried or the variable to set.
 */
#include "core/startup/resource_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/config/paths.h"
#include "core/log/setup.h"

namespace qb::startup {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

}  // namespace

std::optional<fs::path> running_exe_dir() {
  std::error_code ec;
  // The kernel resolves this link to the real executable, so starting the program through a
  // symbolic link still gives the folder of the file itself.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string companion_file_name(std::string_view name, bool windows) {
  return std::string(name) + (windows ? ".exe" : "");
}

std::expected<fs::path, std::string> resolve_companion_executable_in(
    const Companion& companion, const std::optional<fs::path>& exe_dir) {
  const std::string var(companion.override_var);
  std::error_code ec;
  // getenv gives null only for an unset variable; an empty value enters this branch and fails with
  // nothing after the colon.
  if (const char* value = std::getenv(var.c_str())) {
    fs::path path(value);
    if (fs::is_regular_file(path, ec)) return path;
    return std::unexpected(var + " is not a file: " + path.string());
  }
  const std::string name(companion.name);
  if (!exe_dir)
    return std::unexpected(name + " binary not found: the folder of this program is unknown; set " +
                           var);
  const fs::path candidate = *exe_dir / companion_file_name(name, kWindows);
  // Links to regular files count, and a failed check gives false instead of throwing.
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::unexpected(name + " binary not found; searched: " + candidate.string() +
                         "; build it or set " + var);
}

std::expected<fs::path, std::string> resolve_companion_executable(const Companion& companion) {
  return resolve_companion_executable_in(companion, running_exe_dir());
}

std::filesystem::path log_dir() {
  return config::data_dir() / "logs" / "runtime";
}

void init_logging() {
  log::init_logging(log_dir());
}

}  // namespace qb::startup
