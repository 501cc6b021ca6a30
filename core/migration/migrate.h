#pragma once

// The configuration migration: brings a data directory of an older release up to the current
// shapes at every start. It moves the two event logs from the top of the data directory into
// "state", normalises settings.json (settings.h) and rewrites legacy model profiles
// (legacy_profiles.h). Nothing records that it ran: every run looks for the older shapes again,
// so a run over a current directory plans nothing, writes nothing and logs nothing.
//
// A run holds the exclusive lock of "migration.lock" from before its plan until it returns, so
// the runs of several programs on one data directory follow each other. Before it changes
// anything it copies every file it will touch into a new backup folder
// "migration-backups/v<version>/<local date>/<run>" (folders 0700, files 0600; only the newest
// kKeptBackupRuns backup folders are kept); when the backup fails it changes nothing. settings.json
// is changed by the locked read-modify-write of every settings writer, so an update that a
// running program makes at the same time is kept.
//
// Synchronous and blocking (the lock is waited for without limit): callers on the asynchronous
// runtime run it on the blocking-work pool; the programs call it at their start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fs/atomic.h"

namespace qb::migration {

// How many backup folders of earlier runs, the newest ones, stay in "migration-backups".
inline constexpr std::size_t kKeptBackupRuns = 10;

// Where the backup folder of a run goes: "v" + version, then the date folder.
struct BackupStamp {
  std::string version;  // "0.1.0"
  std::string date;     // "%Y-%m-%d"
};

// The program version and today's local date.
BackupStamp current_backup_stamp();

// migrate_data_dir on the data directory (config::data_dir).
std::expected<void, fs::ContextError> run_configuration_migration();

// Migrates the data directory `dir`. Fails only when the directory cannot be created ("create
// data directory <dir>") or the migration lock cannot be taken ("lock migrations in <dir>"),
// each with the operating system's error as the cause. Everything else is logged as a warning
// with its `path` and `error` and skipped: a change that fails stays in its older shape and is
// planned again by the next run. A run that changed anything logs "completed configuration
// migration" with `backup`, the run's backup folder.
std::expected<void, fs::ContextError> migrate_data_dir(const std::filesystem::path& dir);
std::expected<void, fs::ContextError> migrate_data_dir(const std::filesystem::path& dir,
                                                       const BackupStamp& stamp);

// The run number a name of a date folder stands for: decimal digits (a leading "+" allowed)
// of a value from 0 to 4294967295; none for any other name.
std::optional<std::uint32_t> backup_run_number(std::string_view name);

// The name of the next run folder beside `names`: one more than their largest run number, or 1,
// with at least three digits ("001", "008", "1000").
std::string next_backup_run_name(std::span<const std::string> names);

}  // namespace qb::migration
