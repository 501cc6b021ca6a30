#include "core/log/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qb::log {
namespace {

namespace fs = std::filesystem;

TEST(LogSetup, FilterFromEnvironmentFallsBackToDefault) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "bogus=level"}) {
    const Filter f = filter_from(value);
    EXPECT_TRUE(f.enabled(Level::Info, "server::api"));
    EXPECT_FALSE(f.enabled(Level::Debug, "server::api"));
    EXPECT_TRUE(f.enabled(Level::Debug, "common::config"));
    EXPECT_FALSE(f.enabled(Level::Trace, "common::config"));
  }
  EXPECT_TRUE(filter_from("trace").enabled(Level::Trace, "server"));
}

TEST(LogSetup, NoColorTurnsColoursOffOnlyWhenNonEmpty) {
  EXPECT_TRUE(console_colours(nullptr));
  EXPECT_TRUE(console_colours(""));
  EXPECT_FALSE(console_colours("1"));
}

}  // namespace
}  // namespace qb::log
