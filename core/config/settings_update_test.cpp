/*
 * Runs the settings updates and the data directory setup against real files in a temporary folder.
 * The SettingsUpdate tests compare the exact text on disk, permission bits, error texts and the
 * cached settings before and after an update. The SettingsUpdateDataDirs tests call
 * ensure_data_dirs and check_data_dir and look at the folders and the captured log records. A test
 * that needs another data directory points QUILLBAY_DATA_DIR at it through `env_` before the call.
 */
#include "core/config/settings_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/testing/expected.h"
#include "core/testing/files.h"

namespace qb::config {
namespace {

using qb::testing::ErrorIs;
using qb::testing::ErrorText;
using qb::testing::HasValue;
using ::testing::StartsWith;

using json::Json;
using Stop = std::expected<void, std::string>;

using qb::testing::mode_of;
using qb::testing::read_file;

class SettingsUpdate : public testing::TempDataDirTest {
 protected:
  std::filesystem::path settings() const { return root() / "settings.json"; }
  // Reads the disk directly, so the assertions see what was written and not what the settings
  // cache holds.
  std::string settings_text() const { return read_file(settings()); }
};

TEST_F(SettingsUpdate, MissingFileAndFolderAreCreatedFromTheDefaultDocument) {
  // Two levels are missing, so the update has to create the parent as well as the data directory.
  const auto dir = root() / "nested" / "data";
  env_.set("QUILLBAY_DATA_DIR", dir.string());
  // The edit returns an int to show that its value comes back through the update unchanged.
  auto r = update_settings_json([](Json& doc) -> std::expected<int, std::string> {
    // No file exists yet, but the edit already sees the default document with its empty workspace
    // list.
    EXPECT_EQ(json::to_compact(doc), R"({"workspaces":[]})");
    json::set_member(doc, "onboarded", true);
    return 7;
  });
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(*r, 7);
  // The exact text fixes the format: two spaces of indent, members in insertion order and no
  // newline at the end.
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"workspaces\": [],\n  \"onboarded\": true\n}");
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.lock"));
  for (const auto& made : {root() / "nested", dir}) EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST_F(SettingsUpdate, SettingsFileIsNeverOpenToOthers) {
  struct Case {
    std::optional<mode_t> before;  // none: no file yet
    mode_t after;
  };
  // In the cases with a file, the result is the old mode masked with 0600: 0644 becomes 0600,
  // while 0400 stays 0400 and does not gain the write bit.
  const Case cases[] = {
      {std::nullopt, 0600},
      {0644, 0600},
      {0600, 0600},  // a user's "chmod 600" outlives the update
      {0400, 0400},  // and so does a stricter mode
  };
  for (const Case& c : cases) {
    // The first case needs the file to be absent, and the others start from a newly written one.
    std::filesystem::remove(settings());
    if (c.before) {
      write_settings("{}");
      ASSERT_EQ(::chmod(settings().c_str(), *c.before), 0);
    }
    auto r = update_settings_json([](Json& doc) -> Stop {
      json::set_member(doc, "onboarded", true);
      return {};
    });
    ASSERT_THAT(r, HasValue());
    EXPECT_EQ(mode_of(settings()), c.after) << std::oct << c.before.value_or(0);
  }
}

TEST_F(SettingsUpdate, SetKeepsPlaceNewGoesLastRemoveSwapsInLast) {
  write_settings(R"({"a": 1, "b": {"x": 1, "y": 2}, "c": 3, "d": 4})");
  auto r = update_settings_json([](Json& doc) -> Stop {
    json::set_member(doc, "c", "three");
    json::set_member(doc, "e", Json::array());
    // With "e" appended the order is a, b, c, d, e. Removing "a" moves the last member into its
    // slot, which gives e, b, c, d.
    json::remove_member(doc, "a");
    json::set_member(doc["b"], "z", 3);
    return {};
  });
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(settings_text(),
            "{\n  \"e\": [],\n  \"b\": {\n    \"x\": 1,\n    \"y\": 2,\n    \"z\": 3\n  },\n"
            "  \"c\": \"three\",\n  \"d\": 4\n}");
}

TEST_F(SettingsUpdate, FailuresWriteNothingAndKeepTheCache) {
  const std::string path = settings().string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Stop(Json&)> edit;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // Returns a value, so a failure in a case that uses it must come from a file step.
  auto noop = [](Json&) -> Stop { return {}; };
  const Case cases[] = {
      {"empty file", [&] { write_settings(""); }, noop, "parse " + path + ": "},
      {"array root", [&] { write_settings("[1]"); }, noop, path + " must contain a JSON object"},
      {"string root", [&] { write_settings("\"x\""); }, noop, path + " must contain a JSON object"},
      {"trailing comma", [&] { write_settings(R"({"a":1,})"); }, noop, "parse " + path + ": "},
      {"edit stops", [&] { write_settings(R"({"a":1})"); },
       [](Json& doc) -> Stop {
         doc["a"] = 2;  // changed, but the stop means nothing is written
         return std::unexpected("no thanks");
       },
       "no thanks"},
      {"edit leaves no object", [&] { write_settings(R"({"a":1})"); },
       [](Json& doc) -> Stop {
         // The edit itself succeeds here, so the refusal comes from the root check that follows
         // it.
         doc = Json::array();
         return {};
       },
       "settings.json root must remain a JSON object"},
      {"folder in place of the file",
       [&] {
         // Only the settings path becomes a folder. The lock file beside it can still be locked,
         // so the failure appears at the read.
         std::filesystem::remove(settings());
         std::filesystem::create_directory(settings());
       },
       noop, "read " + path + ": Is a directory (os error 21)"},
      {"lock file cannot be opened",
       [&] {
         // The case before left a folder under this name, and remove_all clears it so that a file
         // can be written again.
         std::filesystem::remove_all(settings());
         write_settings(R"({"a":1})");
         // Earlier cases left a regular lock file, which must go before a folder can take its
         // name.
         std::filesystem::remove(path + ".lock");
         std::filesystem::create_directory(path + ".lock");
       },
       noop, "lock " + path + ".lock: Is a directory (os error 21)"},
  };
  // The cases share one data directory and run in table order, so a new case has to allow for what
  // the one before it leaves behind.
  for (const auto& c : cases) {
    c.arrange();
    // Empty when a folder stands in place of the file; the comparison after the update is skipped
    // then as well.
    const std::string before = std::filesystem::is_regular_file(settings()) ? settings_text() : "";
    // Kept across the update so that the object handed out before it can be compared with the one
    // handed out after it.
    auto cached = load_settings();
    auto r = update_settings_json(c.edit);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r, ErrorText(StartsWith(c.error))) << c.name;
      // The words after the prefix come from the parser, so the test asks only that there are
      // some.
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    if (std::filesystem::is_regular_file(settings())) {
      EXPECT_EQ(settings_text(), before) << c.name;
    }
    // Compares addresses, not contents: an equal but newly loaded object would mean that the
    // failed update had emptied the cache.
    EXPECT_EQ(load_settings().get(), cached.get()) << c.name << ": cache was emptied";
  }
}

TEST_F(SettingsUpdate, FolderThatCannotBeCreatedIsNamed) {
  write_settings("{}");
  const auto blocked = settings() / "data";  // below a regular file
  env_.set("QUILLBAY_DATA_DIR", blocked.string());
  auto r = update_settings_json([](Json&) -> Stop { return {}; });
  ASSERT_FALSE(r.has_value());
  // The folder step works on the parent of settings.json, so the message names the data directory
  // and not the file.
  EXPECT_EQ(r.error(), "create " + blocked.string() + ": Not a directory (os error 20)");
}

TEST_F(SettingsUpdate, SuccessfulWriteEmptiesTheCache) {
  write_settings(R"({"default_agent": "claude"})");
  // Fills the cache first. Without this load, the later one would read the new value from disk
  // even if the update left the cache alone.
  auto before = load_settings();
  EXPECT_EQ(before->default_agent, "claude");
  auto r = update_settings_json([](Json& doc) -> Stop {
    json::set_member(doc, "default_agent", "codex");
    return {};
  });
  ASSERT_THAT(r, HasValue());
  EXPECT_EQ(load_settings()->default_agent, "codex");
  EXPECT_EQ(before->default_agent, "claude");  // values handed out earlier stay as they were
}

// Each update adds one to a number it has just read, so a read outside the lock would show up as a
// total below 6 * 25 = 150.
TEST_F(SettingsUpdate, ConcurrentUpdatesFromThreadsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = update_settings_json([&](Json& doc) -> Stop {
          // The first update to run finds no file and no "count", so the count starts from 0.
          const int count = doc.value("count", 0);
          json::set_member(doc, "count", count + 1);
          // A key for each thread, which ends at 25, shows whose update is missing if the total is
          // wrong.
          json::set_member(doc, "t" + std::to_string(t), i + 1);
          return {};
        });
        // Inside a thread a failed ASSERT only leaves this lambda; the other threads go on and the
        // joins below still happen.
        ASSERT_THAT(r, HasValue());
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json doc = Json::parse(settings_text());
  EXPECT_EQ(doc["count"], kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["t" + std::to_string(t)], kEach);
}

TEST_F(SettingsUpdate, LocalAgentApiEdits) {
  // The list holds a repeat, a padded name, a blank and a number, so one edit passes through all
  // the clean-up steps. The member "x" has to survive them.
  write_settings(R"({"local_agent_api": {"agents": ["b", " a ", "", "b", 3], "x": 1}})");
  ASSERT_TRUE(
      update_settings_json([](Json& doc) { return set_local_agent_api_agent(doc, "c", true); }));
  EXPECT_EQ(json::to_compact(Json::parse(settings_text())),
            R"({"local_agent_api":{"agents":["a","b","c"],"x":1}})");
  // The stored list is clean by now, so this checks the removal alone: a, b, c becomes b, c.
  ASSERT_TRUE(
      update_settings_json([](Json& doc) { return set_local_agent_api_agent(doc, "a", false); }));
  EXPECT_EQ(Json::parse(settings_text())["local_agent_api"]["agents"], Json({"b", "c"}));

  // A value that is not an object is replaced in place; only the key just set remains.
  write_settings(R"({"local_agent_api": "on", "z": 1})");
  ASSERT_TRUE(
      update_settings_json([](Json& doc) { return set_local_agent_api_enabled(doc, true); }));
  EXPECT_EQ(json::to_compact(Json::parse(settings_text())),
            R"({"local_agent_api":{"enabled":true},"z":1})");
}

TEST_F(SettingsUpdate, PatchSettings) {
  write_settings(R"({"a": 1, "b": 2})");
  // The test operation passes because "a" is 1. Adding "c" gives a, b, c, and removing "a" moves
  // the last member into its place, which leaves c, b.
  auto ok = patch_settings(Json::parse(
      R"([{"op":"test","path":"/a","value":1},{"op":"add","path":"/c","value":3},
          {"op":"remove","path":"/a"}])"));
  ASSERT_THAT(ok, HasValue());
  EXPECT_EQ(json::to_compact(ok->settings), R"({"c":3,"b":2})");
  // The expected revision is computed from a separately parsed document with the same content and
  // member order.
  EXPECT_EQ(ok->revision, settings_snapshot(Json::parse(R"({"c":3,"b":2})"))->revision);
  EXPECT_EQ(settings_text(), "{\n  \"c\": 3,\n  \"b\": 2\n}");

  const std::string before = settings_text();
  using Kind = PatchSettingsError::Kind;
  struct Case {
    const char* patch;
    Kind kind;
    const char* error;
  };
  // "c" is 3 by now, so a test for 4 fails. The empty path in the second patch addresses the whole
  // document, which that patch turns into an array.
  const Case cases[] = {
      {R"([{"op":"test","path":"/c","value":4}])", Kind::Conflict,
       "settings patch conflict: operation '/0' failed at path '/c': value did not match"},
      {R"([{"op":"replace","path":"","value":[1]}])", Kind::NotAnObject,
       "settings patch must leave the root as a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = patch_settings(Json::parse(c.patch));
    EXPECT_THAT(r, ErrorIs(c.kind)) << c.patch;
    EXPECT_THAT(r, ErrorText(c.error));
    EXPECT_EQ(settings_text(), before);
  }
  // The conflict names the operation that failed.
  auto conflict = patch_settings(
      Json::parse(R"([{"op":"add","path":"/d","value":1},{"op":"remove","path":"/b/x"}])"));
  ASSERT_THAT(conflict, ErrorIs(Kind::Conflict));
  const PatchError* failed = conflict.error().failed_operation();
  ASSERT_NE(failed, nullptr);
  // Operations are counted from zero. The add succeeded, and the second operation fails because
  // "b" is the number 2 and has nothing below it.
  EXPECT_EQ(failed->index, 1u);
  EXPECT_EQ(failed->path, "/b/x");

  // A settings file that does not parse is a failed file step.
  write_settings("{oops");
  // The patch itself is well formed, so the error comes from parsing the file and reaches the
  // caller as Io.
  auto unreadable = patch_settings(Json::parse(R"([{"op":"add","path":"/a","value":1}])"));
  EXPECT_THAT(unreadable, ErrorIs(Kind::Io));
  EXPECT_THAT(unreadable, ErrorText(StartsWith("parse ")));
  EXPECT_EQ(unreadable.error().failed_operation(), nullptr);
  EXPECT_EQ(settings_text(), "{oops");

  // A malformed patch fails before the file is touched: not even the lock file is created.
  env_.set("QUILLBAY_DATA_DIR", (root() / "fresh").string());
  // A single operation object is no patch document; the operations have to stand in an array.
  auto bad = patch_settings(Json::parse(R"({"op":"add","path":"/a","value":1})"));
  EXPECT_THAT(bad, ErrorIs(Kind::InvalidPatch));
  EXPECT_THAT(bad, ErrorText(StartsWith("invalid settings patch: ")));
  // So does one nested deeper than any reader accepts (deep enough to overflow the stack if it
  // were copied).
  const std::string deep = R"([{"op":"add","path":"/a","value":)" + std::string(50000, '[') +
                           std::string(50000, ']') + "}]";
  // Json::parse accepts the 50000 nested arrays, so the refusal comes from patch_settings itself.
  auto too_deep = patch_settings(Json::parse(deep));
  EXPECT_THAT(too_deep, ErrorIs(Kind::InvalidPatch));
  EXPECT_THAT(too_deep, ErrorText("invalid settings patch: recursion limit exceeded"));
  // The rewrite creates the data directory before it takes the lock, so a missing folder shows
  // that no rewrite began.
  EXPECT_FALSE(std::filesystem::exists(root() / "fresh"));
}

TEST_F(SettingsUpdate, ReplaceGuardedByRevision) {
  write_settings(R"({"a": 1, "b": 2})");
  const auto current = read_settings_snapshot();
  ASSERT_TRUE(current.has_value());
  // Differs from the current revision in letter case alone, to show that the comparison is exact.
  std::string upper = current->revision;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  for (const std::string& stale : {upper, std::string(64, '0')}) {
    auto r = replace_settings(stale, Json::parse(R"({"z": 1})"));
    // A conflict is a value and not an error: the caller gets the current snapshot and can try
    // again from it.
    ASSERT_THAT(r, HasValue());
    EXPECT_EQ(r->kind, SettingsReplaceOutcome::Kind::Conflict);
    EXPECT_EQ(r->snapshot.revision, current->revision);
    EXPECT_EQ(json::to_compact(r->snapshot.settings), R"({"a":1,"b":2})");
    // The original one-line spacing is still there. Even a rewrite of the same content would have
    // indented it.
    EXPECT_EQ(settings_text(), R"({"a": 1, "b": 2})");
  }

  auto applied = replace_settings(current->revision, Json::parse(R"({"z": 1})"));
  ASSERT_THAT(applied, HasValue());
  EXPECT_EQ(applied->kind, SettingsReplaceOutcome::Kind::Applied);
  // The revision returned by the replacement matches one read back from disk, so a caller can use
  // it for its next replacement.
  EXPECT_EQ(applied->snapshot.revision, read_settings_snapshot()->revision);
  EXPECT_EQ(settings_text(), "{\n  \"z\": 1\n}");

  // The revision passed is the current one, so the array root is the sole reason for the refusal.
  auto not_object = replace_settings(applied->snapshot.revision, Json::array());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "settings.json root must be a JSON object");
}

class SettingsUpdateDataDirs : public testing::TempDataDirTest {};

TEST_F(SettingsUpdateDataDirs, SetupCreatesWhatIsMissingOnly) {
  // Has to exist before the setup runs, or the record about the default file would be missed.
  log::CaptureSink logs;
  const auto dir = root() / "d";
  env_.set("QUILLBAY_DATA_DIR", dir.string());
  ensure_data_dirs();
  EXPECT_EQ(read_file(dir / "settings.json"), kDefaultSettingsText);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "workspaces"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state"));
  // The mask keeps the nine read, write and execute bits, so a set-group-ID bit taken over from
  // the parent folder would not fail the test.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);  // the data folder is private
  EXPECT_TRUE(logs.contains("[Quillbay] Creating default settings.json at \"" +
                            (dir / "settings.json").string() + "\""));

  // Existing content, even unparsable, and a folder named settings.json are left alone.
  std::ofstream(dir / "settings.json", std::ios::trunc) << "not json";
  ensure_data_dirs();
  EXPECT_EQ(read_file(dir / "settings.json"), "not json");
  const auto other = root() / "e";
  std::filesystem::create_directories(other / "settings.json");
  env_.set("QUILLBAY_DATA_DIR", other.string());
  ensure_data_dirs();
  EXPECT_TRUE(std::filesystem::is_directory(other / "settings.json"));
}

TEST_F(SettingsUpdateDataDirs, OpenDataDirIsRestrictedAtStartWithAWarning) {
  // Each mode gives the group or others at least one bit. 0711 and 0701 grant no reading, only
  // passage through the folder, and still count as open.
  const mode_t modes[] = {0755, 0750, 0711, 0701, 0770};
  for (const mode_t mode : modes) {
    // The number is written in decimal, so 0755 gives "open-493"; it only has to differ from mode
    // to mode.
    const auto dir = root() / ("open-" + std::to_string(mode));
    std::filesystem::create_directories(dir);
    // Set explicitly because the mode of a newly created folder depends on the process's umask.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    env_.set("QUILLBAY_DATA_DIR", dir.string());
    log::CaptureSink logs;
    ensure_data_dirs();
    EXPECT_EQ(mode_of(dir), 0700u);
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    // The warning has to be the first record, ahead of those about the files and folders the setup
    // creates.
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "common::config");
    EXPECT_EQ(records[0].message, fmt::format("[Quillbay] Data dir \"{}\" was open to other users "
                                              "(mode {:04o}); restricted it to 0700",
                                              dir.string(), mode));
    EXPECT_EQ(mode_of(dir / "state"), 0700u);
    EXPECT_EQ(mode_of(dir / "workspaces"), 0700u);
  }

  // A private folder, or one made just now, gives no warning.
  const auto fresh = root() / "fresh";
  env_.set("QUILLBAY_DATA_DIR", fresh.string());
  log::CaptureSink logs;
  ensure_data_dirs();
  check_data_dir(fresh);
  // A folder that does not exist is no reason for a warning either.
  check_data_dir(root() / "missing");
  // Other records, such as the one about creating the default settings.json, are allowed, so the
  // loop looks at levels and does not expect an empty log.
  for (const auto& record : logs.records())
    EXPECT_NE(record.level, log::Level::Warn) << record.message;
}

TEST_F(SettingsUpdateDataDirs, DataDirOfAnotherUserIsReportedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const auto dir = root() / "theirs";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The test runs as user 0 here, so this id makes the folder belong to somebody else.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  log::CaptureSink logs;
  check_data_dir(dir);
  // A folder of one's own with mode 0755 would be restricted to 0700, but this one has to keep its
  // mode.
  EXPECT_EQ(mode_of(dir), 0755u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "[Quillbay] Data dir \"" + dir.string() +
                                    "\" is owned by another user (uid 65534, mode 0755)");
}

TEST_F(SettingsUpdateDataDirs, UncreatableDataDirEndsTheSetupWithOneLine) {
  std::ofstream(root() / "file") << "x";
  // The path leads through a regular file, so the system cannot create a folder there.
  const auto dir = root() / "file" / "d";
  env_.set("QUILLBAY_DATA_DIR", dir.string());
  log::CaptureSink logs;
  ensure_data_dirs();
  const auto records = logs.records();
  // A single record shows that the setup stops at the data directory: settings.json, "workspaces"
  // and "state" below it add no failures of their own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[Quillbay] Failed to create data dir \"" + dir.string() +
                                    "\": Not a directory (os error 20)");
  EXPECT_EQ(records[0].target, "common::config");
}

}  // namespace
}  // namespace qb::config
