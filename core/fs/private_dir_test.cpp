/*
 * Runs create_private_dirs on real folders in a temporary directory and reads their modes back.
 * The cases cover new and existing folders, components that are no folder, and links to a folder
 * or to nothing.
 */
#include "core/fs/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/platform/error.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::fs {
namespace {

namespace stdfs = std::filesystem;

using qb::testing::mode_of;

TEST(FsPrivateDirs, EveryFolderMadeIsPrivateAndExistingFoldersKeepTheirMode) {
  qb::testing::TempDir tmp("private-dir");
  // 0755 differs from the 0700 of new folders, so a changed mode would show.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const stdfs::path deep = tmp / "a" / "b" / "c";

  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_EQ(mode_of(tmp.path()), 0755u);  // it existed before
  for (const auto& made : {tmp / "a", tmp / "a" / "b", deep}) EXPECT_EQ(mode_of(made), 0700u);

  // Present folders are not changed, whether the whole path exists or only a part of it.
  ASSERT_EQ(::chmod(deep.c_str(), 0750), 0);
  ASSERT_EQ(::chmod((tmp / "a").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(deep));
  // Here "a" exists and "d" does not, so the walk passes one and makes the other.
  ASSERT_TRUE(create_private_dirs(tmp / "a" / "d" / ""));  // a trailing separator
  EXPECT_EQ(mode_of(deep), 0750u);
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a" / "d"), 0700u);
  EXPECT_TRUE(create_private_dirs(""));
}

TEST(FsPrivateDirs, ComponentThatIsNoFolderFailsWithTheOsError) {
  qb::testing::TempDir tmp("private-dir");
  std::ofstream(tmp / "file") << "x";
  // Nothing exists at the target, so stat on the link reports ENOENT while mkdir reports EEXIST.
  stdfs::create_directory_symlink(tmp / "missing", tmp / "dangling");
  struct Case {
    stdfs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {tmp / "file", "Not a directory (os error 20)"},
      {tmp / "file" / "below", "Not a directory (os error 20)"},
      {tmp / "file" / "below" / "deeper", "Not a directory (os error 20)"},
      // A link to nothing: mkdir does not create through it.
      {tmp / "dangling", "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    auto made = create_private_dirs(c.dir);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(platform::os_error_text(made.error()), c.error) << c.dir;
  }
  // The failed call must not have made the link's target as a side effect.
  EXPECT_FALSE(stdfs::exists(tmp / "missing"));
}

TEST(FsPrivateDirs, FolderReachedThroughALinkCounts) {
  qb::testing::TempDir tmp("private-dir");
  stdfs::create_directories(tmp / "real");
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  ASSERT_TRUE(create_private_dirs(tmp / "link" / "inner"));
  // Looked up through the real path, which shows that the folder landed in the link's target.
  EXPECT_EQ(mode_of(tmp / "real" / "inner"), 0700u);
}

}  // namespace
}  // namespace qb::fs
