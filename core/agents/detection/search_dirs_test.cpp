/*
 * Checks the folder lists, the names tried per platform and the file search. The environment, name
 * and home-folder tests work on plain values, while the AgentDetectionSearch fixture supplies a
 * temporary work folder where real files, links and folders are laid out before the search runs
 * over them.
 */
#include "core/agents/detection/search_dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/detection/test_support.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;
using testing::write_fake_cli;

TEST(AgentDetectionSearchDirs, WindowsPackageManagerFolders) {
  EXPECT_TRUE(windows_package_manager_dirs({}).empty());
  // The input order differs from the expected one, which shows that the result follows the fixed
  // variable order. The lower-case "scoop" is a different key and adds nothing.
  EXPECT_EQ(windows_package_manager_dirs({{"SCOOP", "/u/scoop"},
                                          {"ChocolateyInstall", "/c/choco/"},
                                          {"SCOOP_GLOBAL", ""},
                                          {"scoop", "/ignored"}}),
            (PathList{"/c/choco/bin", "/u/scoop/shims", "shims"}));
  EXPECT_TRUE(windows_package_manager_dirs({{"SCOOP", "\xff"}}).empty());
}

TEST(AgentDetectionSearchDirs, CandidateNamesPerPlatform) {
  EXPECT_EQ(
      candidate_names("codex", Platform::Windows),
      (std::vector<std::string>{"codex", "codex.exe", "codex.cmd", "codex.bat", "codex.ps1"}));
  EXPECT_EQ(candidate_names("node.exe", Platform::Windows), (std::vector<std::string>{"node.exe"}));
  EXPECT_EQ(candidate_names(".hidden", Platform::Windows).size(), 5u);
  EXPECT_EQ(candidate_names("codex", Platform::Linux), (std::vector<std::string>{"codex"}));
}

class AgentDetectionSearch : public testing::DetectionTest {};

TEST_F(AgentDetectionSearch, OnlyRegularExecutableFilesAreFound) {
  write_fake_cli(work() / "a" / "codex", "1");
  write_fake_cli(work() / "target", "1");
  fs::create_directories(work() / "b");
  fs::create_symlink(work() / "target", work() / "b" / "codex");
  fs::create_directories(work() / "c" / "codex");  // a folder
  // ofstream does not create parent folders, so this open fails quietly and "d" stays missing.
  std::ofstream(work() / "d" / "codex") << "x";    // folder d is missing
  fs::create_directories(work() / "e");
  std::ofstream(work() / "e" / "codex") << "#!/bin/sh\n";  // not executable
  fs::create_directories(work() / "f");
  fs::create_symlink(work() / "gone", work() / "f" / "codex");  // dangling

  EXPECT_EQ(executable_files_in(work() / "a", "codex"), PathList{work() / "a" / "codex"});
  EXPECT_EQ(executable_files_in(work() / "b", "codex"), PathList{work() / "b" / "codex"});
  // Each folder fails at its own step: "c" holds a folder, "d" and "missing" do not exist, "e"
  // lacks the execute permission and "f" has a link to nothing.
  for (const char* dir : {"c", "d", "e", "f", "missing"}) {
    EXPECT_TRUE(executable_files_in(work() / dir, "codex").empty()) << dir;
  }
}

TEST_F(AgentDetectionSearch, PathEntriesEmptyRelativeAndRepeatedAreSkipped) {
  write_fake_cli(work() / "a" / "codex", "1");
  write_fake_cli(work() / "b" / "codex", "1");
  fs::create_directories(work() / "link");
  fs::create_symlink(work() / "b" / "codex", work() / "link" / "codex");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work());  // so the relative entries would name real files
  std::string a = (work() / "a").string();
  // The absolute entries are a, a/, link and b. The second repeats a/codex, and b/codex is the
  // file already reached through link/codex, so two hits remain, spelled as first met.
  std::string path = ":a:" + a + "::" + a + "/:" + (work() / "link").string() + ":" +
                     (work() / "b").string() + ":./b";
  EXPECT_EQ(hits_on_path(path, "codex"),
            (PathList{work() / "a" / "codex", work() / "link" / "codex"}));
  // A failed EXPECT does not leave the test, so the working folder is restored even after a
  // mismatch above.
  fs::current_path(old_cwd);
  EXPECT_TRUE(hits_on_path(std::nullopt, "codex").empty());
  // "a/." has the identity of "a" and is dropped. Paths that do not exist still compare by their
  // text, so /nowhere/A and /nowhere/a both stay and only the repeated /nowhere/A goes.
  EXPECT_EQ(dedupe_paths({work() / "a", work() / "b", work() / "a" / ".", "/nowhere/A",
                          "/nowhere/a", "/nowhere/A"}),
            (PathList{work() / "a", work() / "b", "/nowhere/A", "/nowhere/a"}));
  EXPECT_TRUE(dedupe_paths({}).empty());
}

TEST(AgentDetectionSearchDirs, WellKnownFoldersOfTheHome) {
  EXPECT_EQ(known_dirs("/h"), (PathList{"/h/.npm-global/bin", "/h/.volta/bin", "/h/.bun/bin",
                                        "/h/.local/bin", "/usr/local/bin"}));
  EXPECT_EQ(linux_package_manager_dirs("/h"),
            (PathList{"/home/linuxbrew/.linuxbrew/bin", "/h/.linuxbrew/bin"}));
}

}  // namespace
}  // namespace qb::agents::detection
