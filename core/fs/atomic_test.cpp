#include "core/fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace qb::fs {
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
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two", 0600));
  EXPECT_EQ(read(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), {}), 1);
}

TEST_F(FsAtomicTest, FailedRenameKeepsTargetAndNamesTheStep) {
  auto target = dir_ / "settings.json";
  stdfs::create_directories(target / "inner");  // a non-empty folder cannot be replaced by a file
  auto direct = write_atomic(target, "x");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "replace " + target.string());
  EXPECT_NE(direct.error().chained().find("(os error "), std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(target / "inner"));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FsAtomicTest, TemporaryNameShape) {
  auto name = temp_file_name();
  std::string prefix = ".quillbay-write-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  auto suffix = name.substr(prefix.size());
  ASSERT_EQ(suffix.size(), 12u);
  for (char c : suffix)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  EXPECT_NE(temp_file_name(), name);
}

TEST_F(FsAtomicTest, RecreateDirEmptiesOrCreates) {
  auto d = dir_ / "fresh";
  ASSERT_TRUE(recreate_dir(d));
  EXPECT_TRUE(stdfs::is_directory(d));
  std::ofstream(d / "x") << "data";
  stdfs::create_directories(d / "sub" / "deeper");
  ASSERT_TRUE(recreate_dir(d));
  EXPECT_TRUE(stdfs::is_empty(d));
}

}  // namespace
}  // namespace qb::fs
