/*
 * Runs the atomic writer, the link resolver, the cleanup of stale temporary files and the folder
 * reset against a real temporary folder, checking content, permission bits and what is left on
 * disk. Each test gets a fresh fixture, and counting the folder's entries is how several of them
 * show that no temporary file stays behind. Failures are provoked with real obstacles, such as a
 * link loop, a folder at the target or a file in the way, except for the random source, which a
 * test object makes fail.
 */
#include "core/fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::fs {
namespace {

namespace stdfs = std::filesystem;

class FsAtomicTest : public ::testing::Test {
 protected:
  // Counts direct children, hidden ones too, so a leftover temporary file would raise the number.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), {}));
  }

  qb::testing::TempDir tmp_{"atomic"};
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(FsAtomicTest, ReplacesContentCreatesFoldersAndLeavesNoTemporary) {
  auto target = dir_ / "a" / "b" / "file.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  // The file now exists, so its own bits, 0644 less the umask, are masked by 0600 and group and
  // others lose their access.
  ASSERT_TRUE(write_atomic(target, "two", 0600));
  EXPECT_EQ(qb::testing::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), {}), 1);
}

using qb::testing::mode_of;

TEST_F(FsAtomicTest, MissingFoldersAreMadePrivate) {
  // Bits other than 0700 on the existing folder show that only the folders made by the write
  // become private.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(write_atomic(dir_ / "data" / "state" / "file.json", "x"));
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "state"), 0700u);
}

TEST_F(FsAtomicTest, ExistingModeIsKeptWithinTheCallersMaximum) {
  // The umask can only be read by setting it, so the second call puts the old value back.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Case {
    std::optional<mode_t> before;  // none: no file yet
    std::optional<mode_t> maximum;
    mode_t after;
  };
  // With a file in place the result is `before` & `maximum`: 0751 & 0640 is 0640, and 0400 & 0600
  // is 0400. The read-only file can still be replaced because a rename needs write access to the
  // folder, not to the file.
  const Case cases[] = {
      {std::nullopt, std::nullopt, static_cast<mode_t>(0644 & ~umask_now)},
      {std::nullopt, 0600, 0600},
      {std::nullopt, 0640, 0640},
      {0600, std::nullopt, 0600},  // a user's "chmod 600" survives the rewrite
      {0755, std::nullopt, 0755},
      {0644, 0600, 0600},  // never more than the caller allows
      {0600, 0644, 0600},
      {0400, 0600, 0400},
      {0751, 0640, 0640},
  };
  int i = 0;
  for (const Case& c : cases) {
    const auto target = dir_ / ("file" + std::to_string(i++));
    if (c.before) {
      std::ofstream(target) << "old";
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(write_atomic(target, "new", c.maximum));
    EXPECT_EQ(qb::testing::read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.after)
        << std::oct << c.before.value_or(0) << " max " << c.maximum.value_or(0);
  }
}

TEST_F(FsAtomicTest, PlainWriteReplacesALinkAndTheLinkedWriteKeepsIt) {
  // The program's own files: a link in their place is replaced, its target stays as it was.
  std::ofstream(dir_ / "elsewhere") << "theirs";
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "own.json");
  ASSERT_TRUE(write_atomic(dir_ / "own.json", "ours", 0600));
  EXPECT_FALSE(stdfs::is_symlink(dir_ / "own.json"));
  EXPECT_EQ(qb::testing::read_file(dir_ / "elsewhere"), "theirs");

  // A user's file linked by a dotfile manager: the link stays, the file it names changes, and
  // the temporary file is made beside that file.
  const auto dotfiles = dir_ / "dotfiles";
  const auto home = dir_ / "home";
  stdfs::create_directories(dotfiles / "codex");
  stdfs::create_directories(home / ".codex");
  struct Case {
    const char* name;
    stdfs::path link;
    stdfs::path link_text;  // what the link holds
    stdfs::path real;       // the file at the end of the chain
  };
  // The inner link of the "chain of two" case: .gemini.json names config-link, which names
  // codex/config.toml.
  stdfs::create_symlink("codex/config.toml", dotfiles / "config-link");
  const Case cases[] = {
      {"absolute", home / ".claude.json", dotfiles / "claude.json", dotfiles / "claude.json"},
      {"relative", home / ".codex" / "config.toml", "../../dotfiles/codex/config.toml",
       dotfiles / "codex" / "config.toml"},
      {"chain of two", home / ".gemini.json", dotfiles / "config-link",
       dotfiles / "codex" / "config.toml"},
  };
  for (const Case& c : cases) {
    std::ofstream(c.real) << "old";
    ASSERT_EQ(::chmod(c.real.c_str(), 0640), 0);
    // The relative text is read from home/.codex, the link's own folder: two steps up reach
    // `dir_`, then it goes down to dotfiles/codex/config.toml.
    stdfs::create_symlink(c.link_text, c.link);
    ASSERT_TRUE(write_atomic_through_link(c.link, std::string("new ") + c.name)) << c.name;
    EXPECT_TRUE(stdfs::is_symlink(c.link)) << c.name;
    EXPECT_EQ(stdfs::read_symlink(c.link), c.link_text) << c.name;
    EXPECT_EQ(qb::testing::read_file(c.real), std::string("new ") + c.name);
    EXPECT_EQ(mode_of(c.real), 0640u) << c.name;
  }
  for (const auto& folder : {home, home / ".codex", dotfiles, dotfiles / "codex"}) {
    for (const auto& entry : stdfs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".quillbay-write-")) << entry;
  }

  // Without a link it is a plain write; a link to nothing gets its file.
  ASSERT_TRUE(write_atomic_through_link(home / "plain", "p"));
  EXPECT_EQ(qb::testing::read_file(home / "plain"), "p");
  // The chain ends at a path that does not exist yet; resolve_link_chain returns it, and
  // write_atomic creates the file there.
  stdfs::create_symlink(dotfiles / "later.json", home / ".later.json");
  ASSERT_TRUE(write_atomic_through_link(home / ".later.json", "l"));
  EXPECT_TRUE(stdfs::is_symlink(home / ".later.json"));
  EXPECT_EQ(qb::testing::read_file(dotfiles / "later.json"), "l");
}

TEST_F(FsAtomicTest, LinkLoopIsRefusedAndNothingIsWritten) {
  // Each link names the other, so the resolver uses up its rounds without reaching a file and
  // fails before write_atomic is called.
  stdfs::create_symlink(dir_ / "b", dir_ / "a");
  stdfs::create_symlink(dir_ / "a", dir_ / "b");
  auto written = write_atomic_through_link(dir_ / "a", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "resolve " + (dir_ / "a").string());
  EXPECT_EQ(written.error().chained(), "resolve " + (dir_ / "a").string() +
                                           ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "a"));
}

TEST_F(FsAtomicTest, FailedRenameKeepsTargetAndNamesTheStep) {
  auto target = dir_ / "settings.json";
  // The steps before the rename succeed here, so a complete temporary file exists when the failure
  // makes write_atomic remove it.
  stdfs::create_directories(target / "inner");  // a non-empty folder cannot be replaced by a file
  auto direct = write_atomic(target, "x");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "replace " + target.string());
  EXPECT_NE(direct.error().chained().find("(os error "), std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(target / "inner"));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FsAtomicTest, FolderStepNamesTheFolderAndTouchesNothing) {
  // A file stands where a folder of the target's path must be made.
  qb::testing::write_file(dir_ / "plain", "kept");
  // The parent folder is made before the temporary file, so the error names plain/sub and nothing
  // has been created yet.
  auto blocked = write_atomic(dir_ / "plain" / "sub" / "file.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create " + (dir_ / "plain" / "sub").string());
  EXPECT_EQ(blocked.error().cause, std::errc::not_a_directory);
  EXPECT_EQ(qb::testing::read_file(dir_ / "plain"), "kept");
  EXPECT_EQ(entries(), 1u);

  // A bare file name is written in the current folder.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(dir_);
  auto bare = write_atomic("bare.json", "y");
  // The current folder belongs to the whole process, so it is put back before an assertion can end
  // the test.
  stdfs::current_path(before);
  ASSERT_TRUE(bare) << bare.error().chained();
  EXPECT_EQ(qb::testing::read_file(dir_ / "bare.json"), "y");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FsAtomicTest, TemporaryNameShape) {
  auto name = temp_file_name().value();
  std::string prefix = ".quillbay-write-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  auto suffix = name.substr(prefix.size());
  ASSERT_EQ(suffix.size(), 12u);
  for (char c : suffix)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  EXPECT_NE(temp_file_name().value(), name);
}

// What a writer killed between creating and renaming its temporary file leaves is removed; what
// a live writer is working on, and everything else, stays.
TEST_F(FsAtomicTest, StaleTemporaryFilesOfDeadWritersAreRemoved) {
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting reaps the child; as a zombie it would still hold its process id, and its files could
  // pass for a live writer's.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = ".quillbay-write-" + std::to_string(child) + "-";
  const std::string mine = ".quillbay-write-" + std::to_string(::getpid()) + "-";
  const auto outside = tmp_.file("outside/secret", "key");
  std::ofstream(dir_ / (dead + "abcdefghijkl")) << "half a profile";
  std::ofstream(dir_ / (mine + "abcdefghijkl")) << "being written";
  // Twelve characters with dashes among them: only the first dash after the process id may split
  // the name. An hour of age exceeds the default ten minutes, so the file goes although this
  // process is alive.
  std::ofstream(dir_ / (mine + "old-old-old-")) << "left long ago";
  const auto long_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(dir_ / (mine + "old-old-old-"), long_ago);
  std::ofstream(dir_ / (dead + "short")) << "not one of ours";
  std::ofstream(dir_ / "settings.json") << "{}";
  stdfs::create_directory(dir_ / (dead + "a-folder-abc"));
  stdfs::create_symlink(outside, dir_ / (dead + "a-link-abcde"));

  EXPECT_EQ(temp_file_writer(temp_file_name().value()), static_cast<std::uint32_t>(::getpid()));
  // The three are the dead writer's file, the hour-old one and the dead writer's link. The folder
  // has a matching name but the wrong type, and "short" has five characters instead of twelve.
  EXPECT_EQ(remove_stale_temp_files(dir_), 3u);
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(dir_)) {
    left.push_back(entry.path().filename().string());
  }
  std::vector<std::string> kept{dead + "a-folder-abc", dead + "short", mine + "abcdefghijkl",
                                "outside", "settings.json"};
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(qb::testing::read_file(outside), "key");
  EXPECT_EQ(remove_stale_temp_files(dir_ / "missing"), 0u);
}

TEST_F(FsAtomicTest, NoRandomBytesNoTemporaryNameAndNothingWritten) {
  const auto target = dir_ / "settings.json";
  std::ofstream(target) << "old";
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));

  EXPECT_EQ(temp_file_name(), std::unexpected(std::error_code(EIO, std::system_category())));
  // The name is made before any file is opened, so the failure leaves only the old target in the
  // folder.
  auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chained(),
            "failed to generate random bytes: Input/output error (os error 5)");
  EXPECT_EQ(qb::testing::read_file(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsAtomicTest, RecreateDirEmptiesOrCreates) {
  auto d = dir_ / "fresh";
  ASSERT_TRUE(recreate_dir(d));
  EXPECT_TRUE(stdfs::is_directory(d));
  std::ofstream(d / "x") << "data";
  stdfs::create_directories(d / "sub" / "deeper");
  // The first call had nothing to remove; this one must clear a file and nested folders and leave
  // an empty folder.
  ASSERT_TRUE(recreate_dir(d));
  EXPECT_TRUE(stdfs::is_empty(d));
}

}  // namespace
}  // namespace qb::fs
