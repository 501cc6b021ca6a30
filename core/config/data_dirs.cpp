// The set-up of the data directory: the folder itself, a check of its owner and mode, a default
// settings.json, and the "workspaces" and "state" folders. Declared in paths.h.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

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

// Folders already checked by ensure_data_dirs in this process: the check runs at start-up, not
// on every reload of the settings cache.
bool first_check_of(const std::filesystem::path& dir) {
  static struct {
    util::Mutex mutex;
    std::set<std::string> checked GUARDED_BY(mutex);
  } folders;
  util::MutexLock lock(folders.mutex);
  return folders.checked.insert(dir.native()).second;
}

}  // namespace

void check_data_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto mode = static_cast<mode_t>(st.st_mode & 07777);
  if (st.st_uid != ::geteuid()) {
    log::warn(kTarget, "[Quillbay] Data dir {} is owned by another user (uid {}, mode {:04o})",
              quoted(dir), st.st_uid, mode);
    return;
  }
  if ((mode & 0077) == 0) return;
  if (::chmod(dir.c_str(), fs::kPrivateDirMode) != 0) {
    log::warn(kTarget,
              "[Quillbay] Data dir {} is open to other users (mode {:04o}) and could not be "
              "restricted: {}",
              quoted(dir), mode, platform::os_error_text(platform::last_error()));
    return;
  }
  log::warn(kTarget,
            "[Quillbay] Data dir {} was open to other users (mode {:04o}); restricted it to 0700",
            quoted(dir), mode);
}

void ensure_data_dirs() {
  const std::filesystem::path dir = data_dir();
  if (auto made = fs::create_private_dirs(dir); !made) {
    log_line("[Quillbay] Failed to create data dir " + quoted(dir) + ": " +
             platform::os_error_text(made.error()));
    return;
  }
  if (first_check_of(dir)) check_data_dir(dir);

  const std::filesystem::path settings = settings_path();
  if (!metadata_readable(settings)) {
    log_line("[Quillbay] Creating default settings.json at " + quoted(settings));
    // The same locked read-modify-write as every settings update, with an edit that changes
    // nothing: a concurrent run waits for the lock, reads the file the first one wrote and
    // writes the same content again.
    auto created = detail::locked_settings_rewrite([](json::Json&) { return true; });
    if (!created) log_line("[Quillbay] Failed to initialize settings.json: " + created.error());
  }

  if (auto made = fs::create_private_dirs(dir / "workspaces"); !made) {
    log_line("[Quillbay] Failed to create workspaces dir: " +
             platform::os_error_text(made.error()));
  }
  if (auto made = fs::create_private_dirs(dir / "state"); !made)
    log_line("[Quillbay] Failed to create state dir: " + platform::os_error_text(made.error()));
}

}  // namespace qb::config
