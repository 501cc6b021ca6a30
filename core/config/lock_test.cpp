#include "core/config/lock.h"

#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::config {
namespace {

TEST(ConfigLock, PrettyJsonWriteNamesTheFailedStepAndLeavesNoTemporary) {
  qb::testing::TempDir dir("lock");
  auto target = dir / "settings.json";
  std::filesystem::create_directories(target / "inner");  // a non-empty folder stays
  auto result = write_json_pretty_atomic(target, json::Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "replace " + target.string());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inner"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ConfigLock, LockPathAppendsAndLockSerialisesProcesses) {
  EXPECT_EQ(lock_path("/d/settings.json").string(), "/d/settings.json.lock");
  EXPECT_EQ(lock_path("/d/noext").string(), "/d/noext.lock");

  qb::testing::TempDir dir("lock");
  auto lock_file = dir / "x.lock";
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
    auto second = lock_file_exclusive(lock_file);
    c = second ? 'L' : 'E';
    (void)!::write(report[1], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);

  auto held = lock_file_exclusive(lock_file);
  ASSERT_TRUE(held);
  EXPECT_EQ(qb::testing::read_file(lock_file), "keep");  // never truncated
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
}  // namespace qb::config
