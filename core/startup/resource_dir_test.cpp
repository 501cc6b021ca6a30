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

constexpr const char* kVar = "QB_TEST_COMPANION_BIN";

class LogResourceDir : public ::testing::Test {
 protected:
  static void touch(const fs::path& p) { qb::testing::write_file(p, "x"); }

  qb::testing::TempDir tmp_{"resdir"};
  const fs::path root_ = tmp_.path();
  qb::testing::ScopedEnv env_{kVar, std::nullopt};
};

TEST_F(LogResourceDir, FileNamesPerPlatform) {
  EXPECT_EQ(companion_file_names("qb-tui", true),
            (std::vector<std::string>{"qb-tui.exe", "qb-tui-x86_64-pc-windows-msvc.exe"}));
  EXPECT_EQ(companion_file_names("qb-tui", false),
            (std::vector<std::string>{"qb-tui", "qb-tui-x86_64-unknown-linux-gnu"}));
}

TEST_F(LogResourceDir, OverrideFileWinsOverSearch) {
  const fs::path d = root_ / "app";
  touch(d / "qb-tui");
  touch(root_ / "elsewhere" / "my-tui");
  env_.set(kVar, (root_ / "elsewhere" / "my-tui").string());
  auto found = resolve_companion_executable_in("qb-tui", kVar, d, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, root_ / "elsewhere" / "my-tui");
}

TEST_F(LogResourceDir, OverrideThatIsNoFileFailsWithoutSearch) {
  const fs::path d = root_ / "app";
  touch(d / "qb-tui");
  for (const std::string& value :
       {(root_ / "app").string(), std::string(), (root_ / "missing").string()}) {
    env_.set(kVar, value);
    auto found = resolve_companion_executable_in("qb-tui", kVar, d, std::nullopt);
    ASSERT_FALSE(found.has_value()) << value;
    EXPECT_EQ(found.error(), std::string(kVar) + " is not a file: " + value);
  }
}

TEST_F(LogResourceDir, SearchOrderAndOnlyRegularFilesCount) {
  const fs::path d = root_ / "app";
  // A folder named like the first candidate does not count.
  fs::create_directories(d / "qb-launch");
  touch(d / "resources" / "qb-launch-x86_64-unknown-linux-gnu");
  touch(d / "_up_" / "resources" / "qb-launch");
  auto found = resolve_companion_executable_in("qb-launch", kVar, d, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, d / "resources" / "qb-launch-x86_64-unknown-linux-gnu");
}

TEST_F(LogResourceDir, NotFoundListsEveryCandidateDirectoryMajor) {
  auto found = resolve_companion_executable_in("qb-tui", kVar, fs::path("/opt/qb"),
                                               fs::path("/src/core/.."));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(
      found.error(),
      "qb-tui binary not found; searched: "
      "/opt/qb/qb-tui, /opt/qb/qb-tui-x86_64-unknown-linux-gnu, "
      "/opt/qb/resources/qb-tui, /opt/qb/resources/qb-tui-x86_64-unknown-linux-gnu, "
      "/opt/qb/_up_/resources/qb-tui, /opt/qb/_up_/resources/qb-tui-x86_64-unknown-linux-gnu, "
      "/opt/qb/../Resources/qb-tui, /opt/qb/../Resources/qb-tui-x86_64-unknown-linux-gnu, "
      "/opt/qb/../Resources/_up_/resources/qb-tui, "
      "/opt/qb/../Resources/_up_/resources/qb-tui-x86_64-unknown-linux-gnu, "
      "/src/core/../target/debug/qb-tui, "
      "/src/core/../target/debug/qb-tui-x86_64-unknown-linux-gnu, "
      "/src/core/../target/release/qb-tui, "
      "/src/core/../target/release/qb-tui-x86_64-unknown-linux-gnu, "
      "/src/core/../desktop/binaries/qb-tui, "
      "/src/core/../desktop/binaries/qb-tui-x86_64-unknown-linux-gnu; "
      "build it or set QB_TEST_COMPANION_BIN");
}

TEST_F(LogResourceDir, EqualFoldersAppearOnceAndUnknownExeDirIsSkipped) {
  // The executable lives in the development tree's debug output folder.
  auto dirs = companion_search_dirs(fs::path("/s/target/debug"), fs::path("/s"));
  EXPECT_EQ(dirs.size(), 7u);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), fs::path("/s/target/debug")), 1);
  EXPECT_EQ(dirs.front(), fs::path("/s/target/debug"));
  // Equality is per component: a doubled separator or a "." step names the same folder.
  EXPECT_EQ(companion_search_dirs(fs::path("/s//target/./debug"), fs::path("/s")).size(), 7u);

  auto only_tree = companion_search_dirs(std::nullopt, fs::path("/s"));
  EXPECT_EQ(only_tree,
            (std::vector<fs::path>{"/s/target/debug", "/s/target/release", "/s/desktop/binaries"}));
  EXPECT_EQ(companion_candidates("qb-tui", fs::path("/a"), fs::path("/b"), true).size(), 16u);
}

TEST(LogSetup, InitWritesFilteredLinesToTheDailyFileInTheDataDir) {
  qb::testing::TempDir tmp("logsetup");
  const fs::path data = tmp / "data";
  qb::testing::ScopedEnv env("QUILLBAY_DATA_DIR", data.string());
  env.set(log::kFilterEnvVar, std::nullopt);

  init_logging();
  init_logging();  // a second call changes nothing
  EXPECT_EQ(log_dir(), data / "logs" / "runtime");
  log::info("server::api", "listening");
  log::write(log::Level::Debug, "common::config", "loaded", {{"token", "s3cret"}});
  log::debug("server::api", "not written");
  log::flush_log_file();

  const fs::path file =
      log_dir() / log::DailyFile::file_name(log::kLogFilePrefix, std::chrono::system_clock::now());
  const std::string text = qb::testing::read_file(file);
  EXPECT_NE(text.find("[info] server::api: listening\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[debug] common::config: loaded token=[redacted]\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file
}

}  // namespace
}  // namespace qb::startup
