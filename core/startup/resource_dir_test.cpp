/*
 * Tests the companion search through the variant that takes the folder as an argument, so results
 * do not depend on where the test binary lies, and tests logging by reading back the file it
 * writes. The search cases share one temporary tree and differ in the override value and the
 * folder given. The logging test must point the data directory at a temporary folder before
 * logging is installed.
 */
#include "core/startup/resource_dir.h"

#include <gtest/gtest.h>

#include "core/log/file_writer.h"
#include "core/log/log.h"
#include "core/log/setup.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::startup {
namespace {

namespace fs = std::filesystem;

// A variable of its own keeps the search cases apart from overrides set for the real companions.
constexpr const char* kVar = "QB_TEST_COMPANION_BIN";
constexpr Companion kTool{"qb_tool", kVar};

TEST(CompanionSearch, FileNamesPerPlatform) {
  EXPECT_EQ(companion_file_name("qb_tui", true), "qb_tui.exe");
  EXPECT_EQ(companion_file_name("qb_tui", false), "qb_tui");
  // One name per program, the one its build gives it.
  EXPECT_EQ(kLauncherProgram.name, "qb_launch");
  EXPECT_EQ(kLauncherProgram.override_var, "QUILLBAY_QB_LAUNCH_BIN");
  EXPECT_EQ(kDashboardProgram.name, "qb_tui");
  EXPECT_EQ(kDashboardProgram.override_var, "QUILLBAY_QB_TUI_BIN");
}

// The override comes first and alone; without it the program's own folder is the one place.
TEST(CompanionSearch, TheOverrideAloneElseBesideTheProgram) {
  qb::testing::TempDir tmp("companions");
  const fs::path app = tmp / "app";
  // The space in the name shows that the override is used whole, not split like a command line.
  const fs::path other = tmp / "elsewhere" / "my tool";
  qb::testing::write_file(other, "x");
  const fs::path beside = app / "qb_tool";
  const fs::path empty_app = tmp / "empty";
  fs::create_directories(empty_app / "qb_tool");  // a folder of that name does not count
  qb::testing::write_file(beside, "x");
  const std::string not_found = "qb_tool binary not found; searched: ";
  const std::string hint = "; build it or set QB_TEST_COMPANION_BIN";
  struct Case {
    std::string name;
    // No value means the variable is unset, which allows the search; an empty string means it is
    // set and blocks it.
    std::optional<std::string> override_value;
    std::optional<fs::path> exe_dir;
    std::expected<fs::path, std::string> want;
  };
  const std::vector<Case> cases{
      {"beside the program", std::nullopt, app, beside},
      {"the override names a file", other.string(), app, other},
      {"the override wins over the file beside", other.string(), app, other},
      {"the override names a folder", app.string(), app,
       std::unexpected(std::string(kVar) + " is not a file: " + app.string())},
      {"an empty override", "", app, std::unexpected(std::string(kVar) + " is not a file: ")},
      {"the override names nothing: no search", (tmp / "missing").string(), app,
       std::unexpected(std::string(kVar) + " is not a file: " + (tmp / "missing").string())},
      {"nothing beside the program", std::nullopt, tmp / "none",
       std::unexpected(not_found + (tmp / "none" / "qb_tool").string() + hint)},
      {"a folder beside the program", std::nullopt, empty_app,
       std::unexpected(not_found + (empty_app / "qb_tool").string() + hint)},
      {"the program's folder unknown", std::nullopt, std::nullopt,
       std::unexpected(std::string("qb_tool binary not found: the folder of this program is "
                                   "unknown; set QB_TEST_COMPANION_BIN"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::ScopedEnv env{kVar, c.override_value};
    // Compares the path on success and the full error text on failure.
    EXPECT_EQ(resolve_companion_executable_in(kTool, c.exe_dir), c.want);
  }
}

TEST(LogSetup, InitWritesFilteredLinesToTheDailyFileInTheDataDir) {
  qb::testing::TempDir tmp("logsetup");
  const fs::path data = tmp / "data";
  qb::testing::ScopedEnv env("QUILLBAY_DATA_DIR", data.string());
  // With the filter variable unset, a value from the caller's environment cannot change which
  // lines are written.
  env.set(log::kFilterEnvVar, std::nullopt);

  init_logging();
  init_logging();  // a second call changes nothing
  EXPECT_EQ(log_dir(), data / "logs" / "runtime");
  log::info("server::api", "listening");
  // Debug is expected from this target but not from server::api below, so the default filter goes
  // by target; the token's value must not reach the file.
  log::write(log::Level::Debug, "common::config", "loaded", {{"token", "s3cret"}});
  log::debug("server::api", "not written");
  // Flushed first so that the lines are in the file when it is read.
  log::flush_log_file();

  const fs::path file =
      log_dir() / log::DailyFile::file_name(log::kLogFilePrefix, std::chrono::system_clock::now());
  const std::string text = qb::testing::read_file(file);
  // The line feed in the pattern checks that nothing follows the message on its line.
  EXPECT_NE(text.find("[info] server::api: listening\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[debug] common::config: loaded token=[redacted]\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file
}

}  // namespace
}  // namespace qb::startup
