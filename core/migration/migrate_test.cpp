/*
 * Runs migrate_data_dir on data folders built from literal file contents and compares the file
 * tree, the backup tree, the file modes and the captured log records with what is expected. One
 * table drives the old layouts through two runs each; separate tests cover a new folder, a failed
 * backup, a folder that cannot be made and the pruning of old backups, and the last one checks
 * next_backup_run_name by itself. The migrations share one fixed stamp, so the path of a first
 * run's backup is known beforehand.
 */
#include "core/migration/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/profiles/profile.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::migration {
namespace {

namespace stdfs = std::filesystem;

// The version and the date become folder names of the backup, "v9.9.9" and "2030-01-02".
// run_folder and several literals below spell them out, so a change here has to be made there too.
constexpr BackupStamp kStamp{"9.9.9", "2030-01-02"};

unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  // An EXPECT, since ASSERT macros work only in functions returning void. When stat fails, the
  // zeroed `st` yields mode 0, which matches none of the expected modes.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, set-id and sticky bits and drops the file type, so a folder's mode
  // compares directly with 0700 and a stray special bit fails the comparison as well.
  return st.st_mode & 07777;
}

// Every file below `root` by its path relative to `root`, with its content; the lock files of
// the migration and of settings.json are left out.
std::map<std::string, std::string> files_below(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator would throw on a missing root. An empty map instead lets a case without a backup
  // compare equal to an empty expectation.
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    // Folders are not recorded, so an empty folder left behind does not show in the map.
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    out[entry.path().lexically_relative(root).native()] = testing::read_file(entry.path());
  }
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so the tests do not see each other's files. The
// folder dir_ is only named here; it comes into being through put or through the migration itself.
class MigrateTest : public ::testing::Test {
 protected:
  stdfs::path backups() const { return dir_ / "migration-backups"; }
  stdfs::path run_folder(std::string_view run) const {
    return backups() / "v9.9.9" / "2030-01-02" / std::string(run);
  }
  // The data files: everything but the backups.
  std::map<std::string, std::string> data_files() const {
    auto files = files_below(dir_);
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("migration-backups/"); });
    return files;
  }
  void put(const std::string& relative, std::string_view text) {
    testing::write_file(dir_ / relative, text);
  }

  // Has to stay declared before dir_, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  testing::TempDir root_{"migrate"};
  stdfs::path dir_ = root_ / "data";
};

// Old both in the provider name and in listing "api_types"; the table expects provider "dashscope"
// with the key "sk-q" carried over.
constexpr std::string_view kQwen = R"({"id": "q", "label": "Q", "provider": "qwen",
  "auth_mode": "api_key", "credentials": {"api_key": "sk-q"}, "api_types": ["openai-chat"]})";
// Has "api_configs" already, so the provider name alone makes it a legacy profile: "kimi" is
// expected to become "moonshot".
constexpr std::string_view kKimi = R"({"id": "k", "label": "K", "provider": "kimi",
  "auth_mode": "api_key", "api_configs": {"openai-chat": {"enabled": true}}})";
// The override sits under "openai-chat", yet its base_url is expected under "openai-responses"
// after the migration.
constexpr std::string_view kAzure = R"({"id": "a", "label": "A", "provider": "azure",
  "auth_mode": "api_key", "api_types": ["openai-chat"],
  "overrides": {"openai-chat": {"base_url": "https://azure.example"}}})";
// Covers the nested rename: the "proxy" entry of a connection is expected as a bridge whose first
// model has upstream_model "m".
constexpr std::string_view kProxy = R"({"id": "p", "label": "P", "provider": "deepseek",
  "auth_mode": "api_key", "api_configs": {"anthropic": {"enabled": true}},
  "connections": {"claude": {"proxy": {"anthropic": {"enabled": true, "upstreamModel": "m"}}}}})";
// Compared as text after the migration, so a mere rewrite with other spacing would show as a
// difference.
constexpr std::string_view kCurrent = R"({
  "id": "c",
  "label": "C",
  "provider": "deepseek",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "anthropic": {
      "enabled": true
    }
  }
})";

// Each old layout is migrated by the first run, with a backup of exactly the files it touched;
// the second run finds nothing to do: no file changes, no backup, no completion line.
TEST_F(MigrateTest, MigratesEachOldLayoutOnceAndThenNothing) {
  using Check = std::function<void(const std::map<std::string, std::string>&)>;
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    Check after;                         // on the data files after the first run
    std::vector<std::string> backed_up;  // relative paths; empty: no backup at all
    std::vector<std::string> warnings;   // logged by each run
  };
  auto profile = [](const std::map<std::string, std::string>& files, const std::string& name) {
    // Parses the migrated text again, so the checks read typed fields and also prove that the
    // result loads as a current profile.
    auto p = profiles::ProfileDef::from_json(files.at("profiles/" + name));
    EXPECT_TRUE(p) << files.at("profiles/" + name);
    // A failed parse is already recorded by the EXPECT; the default profile keeps the test from
    // reading an empty result.
    return p.value_or(profiles::ProfileDef{});
  };
  const Case cases[] = {
      {"settings keys renamed",
       {{"settings.json",
         R"({"bridge": {"port": 1}, "workspaces": [], "searchTool": {"maxResults": 3}})"}},
       [](const auto& files) {
         // The member order follows from the renames: removing "bridge" pulls "searchTool" to the
         // front, and removing that in turn pulls "api_bridge" there, with "search_tool" appended
         // last.
         EXPECT_EQ(files.at("settings.json"),
                   "{\n  \"api_bridge\": {\n    \"port\": 1\n  },\n  \"workspaces\": [],\n"
                   "  \"search_tool\": {\n    \"max_results\": 3\n  }\n}");
       },
       {"settings.json"},
       {}},
      {"event logs moved into state",
       {{"workspaces.jsonl", "{\"event\":\"w\"}\n"},
        {"workspace-threads.jsonl", "{\"event\":\"t\"}\n"},
        {"settings.json", R"({"workspaces": []})"}},
       [](const auto& files) {
         EXPECT_EQ(files.at("state/workspaces.jsonl"), "{\"event\":\"w\"}\n");
         EXPECT_EQ(files.at("state/workspace-threads.jsonl"), "{\"event\":\"t\"}\n");
         EXPECT_FALSE(files.contains("workspaces.jsonl"));
         EXPECT_FALSE(files.contains("workspace-threads.jsonl"));
         // Settings without legacy keys must keep their bytes: a rewrite would spread this one
         // line over several, as in the case before. For the same reason the file is not listed as
         // backed up.
         EXPECT_EQ(files.at("settings.json"), R"({"workspaces": []})");
       },
       {"workspaces.jsonl", "workspace-threads.jsonl"},
       {}},
      {"a log already in state wins over the top-level one",
       {{"workspaces.jsonl", "old\n"}, {"state/workspaces.jsonl", "new\n"}},
       [](const auto& files) {
         // The top-level log is still removed, so its "old" line survives only in the backup.
         EXPECT_EQ(files.at("state/workspaces.jsonl"), "new\n");
         EXPECT_FALSE(files.contains("workspaces.jsonl"));
       },
       {"workspaces.jsonl"},
       {}},
      {"legacy profiles of each kind; a current one left alone",
       {{"profiles/q.json", std::string(kQwen)},
        {"profiles/k.json", std::string(kKimi)},
        {"profiles/a.json", std::string(kAzure)},
        {"profiles/p.json", std::string(kProxy)},
        {"profiles/c.json", std::string(kCurrent)}},
       [&](const auto& files) {
         EXPECT_EQ(profile(files, "q.json").provider, "dashscope");
         EXPECT_EQ(profile(files, "q.json").credentials.at("api_key"), "sk-q");
         EXPECT_EQ(profile(files, "k.json").provider, "moonshot");
         EXPECT_EQ(profile(files, "a.json").api_configs.at("openai-responses").base_url,
                   "https://azure.example");
         EXPECT_EQ(profile(files, "p.json")
                       .connections.at("claude")
                       .bridge.at("anthropic")
                       .models.at(0)
                       .upstream_model,
                   "m");
         EXPECT_EQ(files.at("profiles/c.json"), kCurrent);
       },
       {"profiles/a.json", "profiles/k.json", "profiles/p.json", "profiles/q.json"},
       {}},
      {"a bad legacy file is left as it is and reported at every run",
       {{"profiles/bad.json", R"({"id": "b", "api_types": ["anthropic"], "label": 1})"},
        {"profiles/q.json", std::string(kQwen)},
        {"settings.json", "[1, 2]"}},
       [&](const auto& files) {
         EXPECT_EQ(files.at("profiles/bad.json"),
                   R"({"id": "b", "api_types": ["anthropic"], "label": 1})");
         EXPECT_EQ(profile(files, "q.json").provider, "dashscope");
         // Valid JSON that is not an object counts as unchanged in normalize_settings, so it
         // brings no warning, unlike the cut-off JSON of the next case.
         EXPECT_EQ(files.at("settings.json"), "[1, 2]");
       },
       {"profiles/q.json"},
       {"skipping invalid profile during migration"}},
      {"invalid settings are left alone; the rest is still migrated",
       {{"settings.json", R"({"bridge": )"}, {"workspaces.jsonl", "w\n"}},
       [](const auto& files) {
         EXPECT_EQ(files.at("settings.json"), R"({"bridge": )");
         EXPECT_EQ(files.at("state/workspaces.jsonl"), "w\n");
       },
       {"workspaces.jsonl"},
       {"skipping invalid settings during migration"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture. Without this, files of the previous case would be migrated
    // again and its backup 001 would push the next run to 002.
    stdfs::remove_all(dir_);
    for (const auto& [relative, text] : c.before) put(relative, text);
    // Taken before the run because the backup has to hold the old contents, which the migration
    // then overwrites or moves.
    const auto before = data_files();

    log::CaptureSink first;
    ASSERT_TRUE(migrate_data_dir(dir_, kStamp));
    const auto after = data_files();
    c.after(after);

    std::vector<std::string> warnings;
    std::optional<std::string> completed;
    for (const log::Record& r : first.records()) {
      EXPECT_EQ(r.target, "common::migration");
      if (r.level == log::Level::Warn) warnings.push_back(r.message);
      // The first field of the completion record carries the path of the backup folder. With no
      // such record `completed` stays empty.
      if (r.message == "completed configuration migration") completed = r.fields.at(0).value;
    }
    EXPECT_EQ(warnings, c.warnings);

    std::map<std::string, std::string> expected_backup;
    for (const std::string& relative : c.backed_up) expected_backup[relative] = before.at(relative);
    // Compares whole maps, so a file backed up needlessly fails as much as a missing one. With
    // nothing backed up, both sides are empty because the run folder does not exist.
    EXPECT_EQ(files_below(run_folder("001")), expected_backup);
    if (!c.backed_up.empty()) {
      EXPECT_EQ(completed, run_folder("001").native());
      // Visits the version, date and run folders as well as the files, so each level has to be
      // private to the owner.
      for (const auto& entry : stdfs::recursive_directory_iterator(backups())) {
        EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
      }
    }

    log::CaptureSink second;
    // Uses the same stamp on purpose: a second backup would land beside the first as 002, which is
    // looked for below.
    ASSERT_TRUE(migrate_data_dir(dir_, kStamp));
    EXPECT_EQ(data_files(), after);
    EXPECT_FALSE(stdfs::exists(run_folder("002")));
    warnings.clear();
    // Takes messages of every level, not just warnings, so a completion line in the second run
    // breaks the comparison too.
    for (const log::Record& r : second.records()) warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(MigrateTest, ACurrentDirectoryPlansNothingAndLogsNothing) {
  log::CaptureSink sink;
  // Neither "new" nor its parent exists yet, so the run has to create both levels.
  ASSERT_TRUE(migrate_data_dir(dir_ / "new", kStamp));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "new"));
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_FALSE(stdfs::exists(dir_ / "new" / "migration-backups"));
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(MigrateTest, AFailedBackupChangesNothing) {
  put("settings.json", R"({"bridge": {}})");
  put("workspaces.jsonl", "w\n");
  // A regular file in the place of a folder makes creating the run folder below it fail, whatever
  // rights the test runs with.
  put("migration-backups/v9.9.9/2030-01-02", "a file where the date folder belongs");
  const auto before = data_files();
  log::CaptureSink sink;
  // A failed backup is no error to the caller: the call succeeds, but the migration is skipped as
  // a whole, so "bridge" keeps its name and the log its place.
  ASSERT_TRUE(migrate_data_dir(dir_, kStamp));
  EXPECT_EQ(data_files(), before);
  const auto records = sink.records();
  // ASSERT, because the lines below index into the records.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "skipping configuration migration because backup failed");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  // Checks the text only up to the colon; what follows is the system's wording, which may vary.
  EXPECT_TRUE(records[0].fields[0].value.starts_with(
      "create " + (dir_ / "migration-backups/v9.9.9/2030-01-02").native() + ": "))
      << records[0].fields[0].value;
}

TEST_F(MigrateTest, FailsOnlyWhenTheDirectoryCannotBeMade) {
  // A regular file as a parent makes the creation fail with "not a directory".
  put("file", "x");
  auto result = migrate_data_dir(dir_ / "file" / "data", kStamp);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "create data directory " + (dir_ / "file" / "data").native());
  EXPECT_EQ(result.error().cause, std::errc::not_a_directory);
}

TEST_F(MigrateTest, KeepsOnlyTheNewestBackups) {
  // Twelve earlier runs over two versions and several dates, and folders that are not runs.
  const std::vector<std::string> earlier = {
      "v0.1/2029-12-30/001",   "v0.1/2029-12-30/002",   "v0.1/2029-12-31/001",
      "v0.1/2029-12-31/009",   "v0.1/2029-12-31/010",   "v9.9.9/2030-01-01/001",
      "v9.9.9/2030-01-01/002", "v9.9.9/2030-01-01/003", "v9.9.9/2030-01-02/001",
      "v9.9.9/2030-01-02/002", "v9.9.9/2030-01-02/+7",  "v9.9.9/2030-01-02/0999",
  };
  for (const std::string& run : earlier) put("migration-backups/" + run + "/settings.json", "{}");
  // Folders shaped almost like backups: "notes" stands once where a version belongs and once where
  // a date belongs. Pruning must pass over both.
  put("migration-backups/notes/2029-12-30/001/keep", "not a backup");
  put("migration-backups/v0.1/notes/keep", "not a run");
  put("settings.json", R"({"bridge": {}})");

  // Twelve earlier runs and the new one make thirteen, so three have to go: both of 2029-12-30 and
  // run 001 of 2029-12-31.
  ASSERT_TRUE(migrate_data_dir(dir_, kStamp));
  std::vector<std::string> runs;
  for (const auto& [relative, text] : files_below(backups())) {
    if (relative.ends_with("/settings.json")) {
      runs.push_back(relative.substr(0, relative.size() - std::string("/settings.json").size()));
    }
  }
  // This is byte order, not the order of age: '+' sorts before the digits, which puts "+7" ahead
  // of "001".
  std::sort(runs.begin(), runs.end());
  // The new run is "1000" (after "0999"), kept with the nine newest of the others.
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "v0.1/2029-12-31/009",
                      "v0.1/2029-12-31/010",
                      "v9.9.9/2030-01-01/001",
                      "v9.9.9/2030-01-01/002",
                      "v9.9.9/2030-01-01/003",
                      "v9.9.9/2030-01-02/+7",
                      "v9.9.9/2030-01-02/001",
                      "v9.9.9/2030-01-02/002",
                      "v9.9.9/2030-01-02/0999",
                      "v9.9.9/2030-01-02/1000",
                  }));
  // Ties the literal list to the constant: when the limit changes, the list above has to change
  // with it.
  EXPECT_EQ(runs.size(), kKeptBackupRuns);
  EXPECT_TRUE(stdfs::exists(backups() / "notes/2029-12-30/001/keep"));
  EXPECT_TRUE(stdfs::exists(backups() / "v0.1/notes/keep"));
  EXPECT_FALSE(stdfs::exists(backups() / "v0.1/2029-12-30"));  // emptied folders go
}

// The result is padded to three digits but may grow longer: "7" gives "008" and "0999" gives
// "1000". A leading plus is accepted, so "+41" leads to "042", while "-50", "1e3" and " 5" are
// passed over. The largest 32-bit number still counts and its successor is formed without
// wrapping; 4294967296 as a name is out of range, which leaves 12 as the largest and "013" as the
// result.
TEST(BackupRunNameTest, OneMoreThanTheLargestRunNumber) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  };
  const Case cases[] = {
      {{}, "001"},
      {{"001", "002", "notes"}, "003"},
      {{"7"}, "008"},
      {{"0999"}, "1000"},
      {{"+41", "-50", "+", "", "1e3", " 5"}, "042"},
      {{"0"}, "001"},
      {{"4294967295"}, "4294967296"},
      {{"4294967296", "12"}, "013"},
  };
  for (const Case& c : cases) EXPECT_EQ(next_backup_run_name(c.names), c.next);
}

}  // namespace
}  // namespace qb::migration
