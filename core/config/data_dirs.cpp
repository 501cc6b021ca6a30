// The set-up of the data directory: the folder itself, a default settings.json, and the
// "workspaces" and "state" folders. Declared in paths.h.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"

namespace qb::config {
namespace {

constexpr std::string_view kTarget = "common::config";

std::string quoted(const std::filesystem::path& p) {
  return text::debug_quote(text::path_display(p));
}

void log_line(const std::string& message) {
  log::info(kTarget, "{}", message);
}

// Whether anything (file, folder, ...) can be found at `p`, following links.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Creates `dir` (with any missing ancestors) readable by the current user only: the data folder
// holds tokens and credentials. An existing folder keeps its mode.
void create_private_dir(const std::filesystem::path& dir, std::error_code& ec) {
  if (std::filesystem::is_directory(dir, ec)) return;
  ec.clear();
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = platform::last_error();
    return;
  }
  ec.clear();
  if (!std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
}

}  // namespace

void ensure_data_dirs() {
  const std::filesystem::path dir = data_dir();
  std::error_code ec;
  create_private_dir(dir, ec);
  if (ec) {
    log_line("[Quillbay] Failed to create data dir " + quoted(dir) + ": " +
             platform::os_error_text(ec));
    return;
  }

  const std::filesystem::path settings = settings_path();
  if (!metadata_readable(settings)) {
    log_line("[Quillbay] Creating default settings.json at " + quoted(settings));
    // The same locked read-modify-write as every settings update, with an edit that changes
    // nothing: a concurrent run waits for the lock, reads the file the first one wrote and
    // writes the same content again.
    auto created = detail::locked_settings_rewrite([](json::Json&) { return true; });
    if (!created) log_line("[Quillbay] Failed to initialize settings.json: " + created.error());
  }

  ec.clear();
  std::filesystem::create_directories(dir / "workspaces", ec);
  if (ec) log_line("[Quillbay] Failed to create workspaces dir: " + platform::os_error_text(ec));

  ec.clear();
  std::filesystem::create_directories(data_dir() / "state", ec);
  if (ec) log_line("[Quillbay] Failed to create state dir: " + platform::os_error_text(ec));
}

}  // namespace qb::config
