/*
 * Runs the migration as a pipeline under one lock: it gathers a list of changes, copies the source
 * of each into a run folder, applies them one by one, then thins out old run folders. The change
 * list links the stages, since planning fills it, the backup reads only the source paths from it,
 * and applying dispatches on the kind of change. The order matters, because applying deletes,
 * moves or rewrites files and relies on the copies being complete. Errors inside the stages travel
 * as ready-made text and end up as warnings; only a failure to create or lock the data directory
 * reaches the caller.
 */
#include "core/migration/migrate.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/lock.h"
#include "core/config/paths.h"
#include "core/config/settings_update.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/json/redact.h"
#include "core/log/log.h"
#include "core/migration/change.h"
#include "core/migration/legacy_profiles.h"
#include "core/migration/settings.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"
#include "core/util/overloaded.h"
#include "core/util/version.h"

namespace qb::migration {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBackupsFolder = "migration-backups";
// Each name serves twice, as the old file directly in the data directory and as the target under
// "state".
constexpr std::string_view kEventLogs[] = {"workspaces.jsonl", "workspace-threads.jsonl"};

std::string display(const stdfs::path& path) {
  return text::path_display(path);
}

// "<context>: <operating system's error>".
std::string failure(std::string context, const std::error_code& ec) {
  return fs::ContextError{std::move(context), ec}.chained();
}

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  log::write(log::Level::Warn, kLogTarget, message, fields);
}

// Whether the file system has metadata for `path` (symbolic links followed).
bool has_metadata(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(path, ec));
}

bool is_real_dir(const stdfs::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows symbolic links, so a link to a folder passes the first test and needs the
  // second to be turned away.
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// ---- plan

std::optional<MigrationChange> plan_settings(const stdfs::path& dir) {
  const stdfs::path path = dir / "settings.json";
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // A missing settings file is an ordinary state and gives no warning; any other read error is
    // logged before the file is skipped.
    if (bytes.error().cause != std::errc::no_such_file_or_directory) {
      warn("skipping unreadable settings during migration",
           {{"path", display(path)}, {"error", platform::os_error_text(bytes.error().cause)}});
    }
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*bytes)) {
    warn("skipping unreadable settings during migration",
         {{"path", display(path)}, {"error", "stream did not contain valid UTF-8"}});
    return std::nullopt;
  }
  auto document = json::parse(*bytes);
  if (!document) {
    warn("skipping invalid settings during migration",
         {{"path", display(path)},
          {"error", json::redact_input_values(document.error().message())}});
    return std::nullopt;
  }
  // The document is rendered by the settings writer when the change is applied; that writer
  // replaces ill-formed text instead of failing, so there is no rendering failure to plan for.
  if (!normalize_settings(*document)) return std::nullopt;
  return MigrationChange{MigrationChange::NormalizeSettings{path}};
}

std::vector<MigrationChange> plan(const stdfs::path& dir) {
  std::vector<MigrationChange> changes;
  for (std::string_view name : kEventLogs) {
    const stdfs::path from = dir / name;
    // The move is planned even when the target under "state" already exists; apply decides then
    // what becomes of the old file.
    if (has_metadata(from)) {
      changes.push_back({MigrationChange::Move{from, dir / "state" / name}});
    }
  }
  if (auto settings = plan_settings(dir)) changes.push_back(*std::move(settings));
  for (MigrationChange& change : legacy_profile_changes(dir)) changes.push_back(std::move(change));
  return changes;
}

// ---- backup

std::expected<void, std::string> create_dirs(const stdfs::path& folder) {
  if (auto made = fs::create_private_dirs(folder); !made) {
    return std::unexpected(failure("create " + display(folder), made.error()));
  }
  return {};
}

// `path` relative to `dir`, when it lies inside it.
std::optional<stdfs::path> inside(const stdfs::path& path, const stdfs::path& dir) {
  stdfs::path relative = path.lexically_relative(dir);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

std::expected<void, std::string> back_up_file(const stdfs::path& dir, const stdfs::path& run,
                                              const stdfs::path& source) {
  auto relative = inside(source, dir);
  if (!relative) return std::unexpected(display(source) + " is outside " + display(dir));
  // The copy keeps its path relative to the data directory, so files of the same name from
  // different folders do not overwrite each other within a run.
  const stdfs::path backup = run / *relative;
  if (auto made = create_dirs(backup.parent_path()); !made) return made;
  const std::string context = "back up " + display(source) + " to " + display(backup);
  auto bytes = fs::read_file(source);
  if (!bytes) return std::unexpected(failure(context, bytes.error().cause));
  // Profiles and settings hold keys, the event logs conversations: owner only, like the
  // originals.
  if (auto written = fs::write_atomic(backup, *std::move(bytes), 0600); !written) {
    return std::unexpected(failure(context, written.error().cause));
  }
  return {};
}

// Copies the source of every change into a new run folder; the run folder, or the first failure.
std::expected<stdfs::path, std::string> back_up(const stdfs::path& dir,
                                                const std::vector<MigrationChange>& changes,
                                                const BackupStamp& stamp) {
  const stdfs::path root = dir / kBackupsFolder;
  const stdfs::path version = root / ("v" + stamp.version);
  const stdfs::path date = version / stamp.date;
  // The date folder has to exist before it is listed below. Going level by level lets the error
  // text name the folder that failed.
  for (const stdfs::path& folder : {root, version, date}) {
    if (auto made = create_dirs(folder); !made) return std::unexpected(std::move(made.error()));
  }
  std::error_code ec;
  stdfs::directory_iterator listing(date, ec);
  if (ec) return std::unexpected(failure("read " + display(date), ec));
  std::vector<std::string> names;
  for (; listing != stdfs::directory_iterator(); listing.increment(ec)) {
    names.push_back(listing->path().filename().native());
  }
  // Names that are not run numbers are ignored: "001", "002" and "notes" give "003". Listing first
  // and creating afterwards relies on the migration lock, which keeps another run from picking the
  // same number in between.
  const stdfs::path run = date / next_backup_run_name(names);
  if (auto made = create_dirs(run); !made) return std::unexpected(std::move(made.error()));
  for (const MigrationChange& change : changes) {
    // One failed copy ends the whole backup, because the caller must not change a file whose copy
    // is missing.
    if (auto copied = back_up_file(dir, run, change.source()); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  return run;
}

// Removes all but the newest backup folders, the one of this run always kept. Only folders in
// the backup layout are looked at ("v…" / "YYYY-MM-DD" / run number, no symbolic links); newest
// means the later date, then the higher run number, then the later modification.
void prune_backups(const stdfs::path& root, const stdfs::path& current) {
  // A candidate for removal. The current run is never entered here, so the sort and the count
  // below concern the other runs only.
  struct Run {
    std::string date;
    std::uint32_t number;
    stdfs::file_time_type modified;
    stdfs::path path;
  };
  // Checks the shape, not the calendar: "2024-99-99" passes. The fixed width with leading digits
  // is what lets the sort compare dates as plain strings. The length test comes first so that the
  // indexed characters exist.
  auto is_date = [](std::string_view name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  // Collects the paths before anything is deleted, so no folder is removed while it is being
  // iterated. A folder that cannot be opened yields an empty list.
  auto subfolders = [](const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_real_dir(*it)) out.push_back(it->path());
    }
    return out;
  };
  std::vector<Run> runs;
  std::vector<stdfs::path> versions;
  std::vector<stdfs::path> date_folders;
  for (const stdfs::path& version : subfolders(root)) {
    if (!version.filename().native().starts_with('v')) continue;
    versions.push_back(version);
    for (const stdfs::path& date : subfolders(version)) {
      if (!is_date(date.filename().native())) continue;
      date_folders.push_back(date);
      for (const stdfs::path& run : subfolders(date)) {
        auto number = backup_run_number(run.filename().native());
        // The comparison is by path text and works because both paths are built from the same
        // backup root.
        if (!number || run == current) continue;
        std::error_code ec;
        // If the time cannot be read, last_write_time returns the smallest time value, which ranks
        // the run as oldest among those equal in date and number.
        runs.push_back({date.filename().native(), *number, stdfs::last_write_time(run, ec), run});
      }
    }
  }
  // The current run takes one of the kept places, leaving kKeptBackupRuns - 1 for the others. With
  // a limit of 10, nine others are left alone and a tenth starts the pruning.
  if (runs.size() < kKeptBackupRuns) return;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    // The reversed comparison puts the newest first. The version is not part of the key, so runs
    // of different versions compete for the same places.
    return std::tie(a.date, a.number, a.modified) > std::tie(b.date, b.number, b.modified);
  });
  // With a limit of 10 and 12 other runs, indexes 0 to 8 stay and 9 to 11 are removed. A failed
  // removal is logged and the loop goes on.
  for (std::size_t i = kKeptBackupRuns - 1; i < runs.size(); ++i) {
    std::error_code ec;
    stdfs::remove_all(runs[i].path, ec);
    if (ec) {
      warn("failed to prune configuration migration backup",
           {{"path", display(runs[i].path)}, {"error", platform::os_error_text(ec)}});
    }
  }
  // Folders left empty go too; removing a folder that still holds something fails harmlessly.
  std::error_code ignored;
  // Date folders go before version folders, since a version folder can only become empty once its
  // dates are gone.
  for (const stdfs::path& date : date_folders) stdfs::remove(date, ignored);
  for (const stdfs::path& version : versions) stdfs::remove(version, ignored);
}

// ---- apply

std::expected<void, std::string> apply(const MigrationChange& change) {
  // Each kind of change has its own handler, and all return the same error text type so that the
  // caller can log them alike.
  return std::visit(
      util::Overloaded{
          [](const MigrationChange::Write& w) -> std::expected<void, std::string> {
            // Profile files hold credentials.
            if (auto written = fs::write_atomic(w.path, w.contents, 0600); !written) {
              return std::unexpected(
                  failure("write migrated " + display(w.path), written.error().cause));
            }
            return {};
          },
          [](const MigrationChange::Move& m) -> std::expected<void, std::string> {
            std::error_code ec;
            // An existing target wins: the old file is dropped, its copy being in the backup by
            // now. Without this test the rename would replace the target on POSIX systems.
            if (has_metadata(m.to)) {
              if (stdfs::remove(m.from, ec); ec) {
                return std::unexpected(failure("remove migrated " + display(m.from), ec));
              }
              return {};
            }
            // "state" may not exist yet, and a rename does not create the parent folders of its
            // target.
            if (auto made = create_dirs(m.to.parent_path()); !made) return made;
            if (stdfs::rename(m.from, m.to, ec); ec) {
              return std::unexpected(
                  failure("move " + display(m.from) + " to " + display(m.to), ec));
            }
            return {};
          },
          [](const MigrationChange::NormalizeSettings& s) -> std::expected<void, std::string> {
            // Normalised again under the settings lock: the document may have changed since it
            // was planned. An empty error is the stop when nothing is left to change.
            auto updated = config::update_settings_json_at(
                s.path, [](json::Json& doc) -> std::expected<void, std::optional<std::string>> {
                  if (!normalize_settings(doc)) return std::unexpected(std::nullopt);
                  return {};
                });
            // The inner test asks whether an error text is present. The stop for "nothing to
            // change" carries none and so falls through to success.
            if (!updated && updated.error()) {
              return std::unexpected(json::redact_input_values(*updated.error()));
            }
            return {};
          },
      },
      change.change);
}

}  // namespace

BackupStamp current_backup_stamp() {
  return {std::string(util::program_version()),
          fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr)))};
}

std::expected<void, fs::ContextError> run_configuration_migration() {
  return migrate_data_dir(config::data_dir());
}

std::expected<void, fs::ContextError> migrate_data_dir(const stdfs::path& dir) {
  return migrate_data_dir(dir, current_backup_stamp());
}

// Taking the stamp as a parameter lets a caller choose the version and date folders instead of
// reading the program version and the clock.
std::expected<void, fs::ContextError> migrate_data_dir(const stdfs::path& dir,
                                                       const BackupStamp& stamp) {
  // The directory comes first because the lock file lives inside it.
  if (auto made = fs::create_private_dirs(dir); !made) {
    return std::unexpected(fs::ContextError{"create data directory " + display(dir), made.error()});
  }
  // `lock` has to stay in scope for the whole function: planning, run numbering and pruning all
  // assume that no other migration works on this directory.
  auto lock = config::lock_file_exclusive(dir / "migration.lock");
  if (!lock) {
    return std::unexpected(fs::ContextError{"lock migrations in " + display(dir), lock.error()});
  }

  const std::vector<MigrationChange> changes = plan(dir);
  // Leaving before the backup keeps a run without changes from creating an empty run folder.
  if (changes.empty()) return {};

  auto run = back_up(dir, changes, stamp);
  if (!run) {
    warn("skipping configuration migration because backup failed", {{"error", run.error()}});
    // Reported as success, so a failed backup does not stop the caller; older backups also stay,
    // because pruning is not reached.
    return {};
  }
  for (const MigrationChange& change : changes) {
    // A failed change does not hold back the ones after it.
    if (auto applied = apply(change); !applied) {
      warn("failed to apply configuration migration",
           {{"path", display(change.source())}, {"error", std::move(applied.error())}});
    }
  }
  prune_backups(dir / kBackupsFolder, *run);
  log::write(log::Level::Info, kLogTarget, "completed configuration migration",
             {{"backup", display(*run)}});
  return {};
}

// "007" and "+7" both give 7, while "+", "++7", "7a" and "4294967296" give none.
std::optional<std::uint32_t> backup_run_number(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the value within 32 bits before the next multiplication by
    // ten, so the 64-bit sum cannot overflow however long the name is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string next_backup_run_name(std::span<const std::string> names) {
  // Held in 64 bits so that adding one to 4294967295 does not wrap around to 0.
  std::optional<std::uint64_t> largest;
  for (const std::string& name : names) {
    if (auto number = backup_run_number(name)) {
      largest = std::max<std::uint64_t>(largest.value_or(0), *number);
    }
  }
  // Numbers are compared by value, not as text, so "999" leads to "1000". The padding is a minimum
  // width and does not cut longer numbers.
  return fmt::format("{:03}", largest ? *largest + 1 : 1);
}

}  // namespace qb::migration
