#include "core/fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/config/lock.h"

namespace qb {
namespace {

namespace stdfs = std::filesystem;

class FsAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("qb-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), {}));
  }

  stdfs::path dir_;
};

TEST_F(FsAtomicTest, ReplacesContentCreatesFoldersAndLeavesNoTemporary) {
  auto target = dir_ / "a" / "b" / "file.json";
  ASSERT_TRUE(fs::write_atomic(target, "one"));
  ASSERT_TRUE(fs::write_atomic(target, "two", 0600));
  EXPECT_EQ(read(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), {}), 1);
}

TEST_F(FsAtomicTest, FailedRenameKeepsTargetAndNamesTheStep) {
  auto target = dir_ / "settings.json";
  stdfs::create_directories(target / "inner");  // a non-empty folder cannot be replaced by a file
  auto result = config::write_json_pretty_atomic(target, json::Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "replace " + target.string());
  EXPECT_TRUE(stdfs::is_directory(target / "inner"));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind

  auto direct = fs::write_atomic(target, "x");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "replace " + target.string());
  EXPECT_NE(direct.error().chained().find("(os error "), std::string::npos);
}

TEST_F(FsAtomicTest, TemporaryNameShape) {
  auto name = fs::temp_file_name();
  std::string prefix = ".quillbay-write-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  auto suffix = name.substr(prefix.size());
  ASSERT_EQ(suffix.size(), 12u);
  for (char c : suffix)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  EXPECT_NE(fs::temp_file_name(), name);
}

TEST_F(FsAtomicTest, RecreateDirEmptiesOrCreates) {
  auto d = dir_ / "fresh";
  ASSERT_TRUE(fs::recreate_dir(d));
  EXPECT_TRUE(stdfs::is_directory(d));
  std::ofstream(d / "x") << "data";
  stdfs::create_directories(d / "sub" / "deeper");
  ASSERT_TRUE(fs::recreate_dir(d));
  EXPECT_TRUE(stdfs::is_empty(d));
}

TEST_F(FsAtomicTest, LockPathAppendsAndLockSerialisesProcesses) {
  EXPECT_EQ(config::lock_path("/d/settings.json").string(), "/d/settings.json.lock");
  EXPECT_EQ(config::lock_path("/d/noext").string(), "/d/noext.lock");

  auto lock_file = dir_ / "x.lock";
  std::ofstream(lock_file) << "keep";

  // The child is forked before the parent takes the lock: a forked copy of the locked descriptor
  // would share the lock and keep it alive after the parent closes its own.
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    auto second = config::lock_file_exclusive(lock_file);
    c = second ? 'L' : 'E';
    (void)!::write(report[1], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);

  auto held = config::lock_file_exclusive(lock_file);
  ASSERT_TRUE(held);
  EXPECT_EQ(read(lock_file), "keep");  // never truncated
  ASSERT_EQ(::write(go[1], "g", 1), 1);

  // While the lock is held the child cannot report.
  struct timeval tv {
    0, 200000
  };
  fd_set set;
  FD_ZERO(&set);
  FD_SET(report[0], &set);
  EXPECT_EQ(::select(report[0] + 1, &set, nullptr, nullptr, &tv), 0);
  held->release();
  char c = 0;
  EXPECT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  ::close(report[0]);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace qb
