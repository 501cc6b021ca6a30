/*
 * Checks the computed folders against a table of ids, with the data directory pointed at a
 * temporary folder.
 */
#include "core/channels/instance_dirs.h"

#include <gtest/gtest.h>

#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::channels {
namespace {

// The id is encoded so that separators, dots and other bytes cannot climb out of the parents.
TEST(ChannelInstanceDirs, EncodedIdUnderCacheAndState) {
  testing::TempDir dir{"dirs"};
  testing::ScopedEnv data("QUILLBAY_DATA_DIR", dir.path().string());
  struct Case {
    std::string id;
    std::string leaf;
  };
  // Dots survive encoding: "../../etc" stays one path component only because its slashes become
  // "%2F". The two-byte UTF-8 letter is encoded byte by byte.
  const Case cases[] = {
      {"demo", "instance-demo"},
      {"we-com_1.x*", "instance-we-com_1.x*"},
      {"a b", "instance-a+b"},
      {"../../etc", "instance-..%2F..%2Fetc"},
      {"qq\\bot:7", "instance-qq%5Cbot%3A7"},
      {"\xc3\xa9", "instance-%C3%A9"},
      {"", "instance-"},
  };
  for (const auto& c : cases) {
    const auto dirs = channel_instance_dirs(c.id);
    EXPECT_EQ(dirs.cache_dir, dir.path() / ".cache" / "channels" / c.leaf) << c.id;
    EXPECT_EQ(dirs.state_dir, dir.path() / "state" / "channels" / c.leaf) << c.id;
  }
  // Runs after the loop, so a state folder created for any of the ids would show.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
}

}  // namespace
}  // namespace qb::channels
