/*
 * Checks how staging siblings are named and how a built tree is swapped into its final place, on
 * real folders under a temporary directory. The swap tests write marker files, call the replace
 * and read the markers back to see which tree sits at the target. Counting raw directory entries
 * shows whether a hidden sibling was left behind, which the list of candidates would not reveal.
 * Failure of the random source is forced by a scoped object, so it has to be created after the
 * names a test needs.
 */
#include "core/archive/staged_replace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::archive {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;

// The entries a scan for installed items would take.
std::vector<std::string> candidates(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!is_staging_sibling(e.path())) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted to compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AgentInstallSiblingPath, NamesAFreshHiddenSibling) {
  // Version 4 puts a 4 at the start of the third group and one of 8, 9, a or b at the start of the
  // fourth; upper-case digits would not match.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    fs::path path;
    std::string suffix;
    fs::path parent;
    std::string prefix;
  };
  // A trailing slash is dropped before the name is taken, so /tools/node/ gives a sibling in
  // /tools, not an entry inside node. The name .. and the byte 0xFF, which UTF-8 never contains,
  // both fall back to download, and a bare relative name has an empty parent.
  const Case cases[] = {
      {"/tools/node", "backup", "/tools", ".node.backup."},
      {"/tools/tools.v2", "git", "/tools", ".tools.v2.git."},
      {"/tools/node/", "node", "/tools", ".node.node."},
      {"node", "git", "", ".node.git."},
      {"/tools/a/..", "plugin", "/tools/a", ".download.plugin."},
      {"/tools/\xff", "node", "/tools", ".download.node."},
  };
  for (const auto& c : cases) {
    auto got = suffixed_sibling_path(c.path, c.suffix);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->parent_path(), c.parent) << c.path;
    const std::string name = got->filename().string();
    ASSERT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(std::regex_match(name.substr(c.prefix.size()), uuid)) << name;
    // A second call with the same arguments must differ, since only the UUID sets two such
    // siblings apart.
    EXPECT_NE(*got, *suffixed_sibling_path(c.path, c.suffix));
  }
  for (const fs::path& p : {fs::path("/"), fs::path("")}) {
    auto got = suffixed_sibling_path(p, "node");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chained(), p.string() + " has no parent directory");
  }
}

TEST(AgentInstallSiblingPath, NoRandomBytesNoName) {
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
  auto got = suffixed_sibling_path("/tools/node", "node");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chained(),
            "failed to generate random bytes: Input/output error (os error 5)");
}

class AgentInstallStagedReplace : public ::testing::Test {
 protected:
  fs::path tree(const std::string& name, const std::string& marker) {
    dir_.file(name + "/bin/marker", marker);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(AgentInstallStagedReplace, SwapsInTheNewTreeAndDropsTheBackup) {
  const auto target = tree("node", "old");
  auto staged = suffixed_sibling_path(target, "node");
  ASSERT_TRUE(staged);
  // The sibling path includes the temporary folder, while dir_.file takes names relative to it, as
  // in tree, hence the conversion.
  dir_.file(staged->lexically_relative(dir_.path()) / "bin/marker", "new");

  // While it is being built, the staging folder is no candidate for an installed item.
  EXPECT_EQ(candidates(dir_.path()), (std::vector<std::string>{"node"}));

  // A backup that could not be removed is reported only in the log, so an empty capture is part of
  // the evidence that the cleanup worked.
  log::CaptureSink logs;
  ASSERT_TRUE(replace_dir_with_backup(*staged, target));
  EXPECT_EQ(qb::testing::read_file(target / "bin/marker"), "new");
  EXPECT_FALSE(fs::exists(*staged));
  // Neither the staging folder nor a backup is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(logs.records().empty());

  // A target that does not exist yet is simply created.
  const auto fresh = dir_ / "git";
  auto staged_git = suffixed_sibling_path(fresh, "git");
  dir_.file(staged_git->lexically_relative(dir_.path()) / "bin/marker", "git");
  ASSERT_TRUE(replace_dir_with_backup(*staged_git, fresh));
  EXPECT_EQ(qb::testing::read_file(fresh / "bin/marker"), "git");
  EXPECT_EQ(candidates(dir_.path()), (std::vector<std::string>{"git", "node"}));
}

TEST_F(AgentInstallStagedReplace, NoRandomBytesKeepsTheOldTree) {
  const auto target = tree("node", "old");
  auto staged = suffixed_sibling_path(target, "node");
  ASSERT_TRUE(staged);
  dir_.file(staged->lexically_relative(dir_.path()) / "bin/marker", "new");
  // Created only now because the staging name above needs random bytes too; the swap then fails
  // while naming the backup, before either tree has moved.
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));

  auto got = replace_dir_with_backup(*staged, target);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().context, "failed to generate random bytes");
  EXPECT_EQ(qb::testing::read_file(target / "bin/marker"), "old");
  EXPECT_EQ(qb::testing::read_file(*staged / "bin/marker"), "new");
}

TEST_F(AgentInstallStagedReplace, FailedMoveRestoresTheOldTree) {
  const auto target = tree("plugin", "old");
  // A staging folder that cannot be moved in (here: it was never created).
  const auto staged = *suffixed_sibling_path(target, "plugin");
  // The old tree can be moved aside, but the second rename finds no source, so this takes the path
  // that puts the backup back.
  auto got = replace_dir_with_backup(staged, target);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().context, "moving " + staged.string() + " to " + target.string());
  // Two error codes are equal only when both value and category match, so the cause has to be in
  // the generic category.
  EXPECT_EQ(got.error().cause, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(qb::testing::read_file(target / "bin/marker"), "old");
  EXPECT_EQ(candidates(dir_.path()), (std::vector<std::string>{"plugin"}));
  // The candidates skip hidden entries, so it is this raw count of one that shows no backup
  // remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // Without an old tree there is nothing to restore.
  auto none = replace_dir_with_backup(staged, dir_ / "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().context,
            "moving " + staged.string() + " to " + (dir_ / "absent").string());
}

}  // namespace
}  // namespace qb::archive
