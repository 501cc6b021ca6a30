/*
 * Checks how the filter is chosen from an environment value and when console colours are used,
 * passing the values in directly so that no test depends on the real environment or terminal.
 */
#include "core/log/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qb::log {
namespace {

namespace fs = std::filesystem;

TEST(LogSetup, FilterFromEnvironmentFallsBackToDefault) {
  // The cast gives the list a single element type, since a bare nullptr beside string literals
  // would not deduce. All three values must end up as "info,common=debug".
  for (const char* value : {static_cast<const char*>(nullptr), "", "bogus=level"}) {
    const Filter f = filter_from(value);
    EXPECT_TRUE(f.enabled(Level::Info, "server::api"));
    EXPECT_FALSE(f.enabled(Level::Debug, "server::api"));
    EXPECT_TRUE(f.enabled(Level::Debug, "common::config"));
    EXPECT_FALSE(f.enabled(Level::Trace, "common::config"));
  }
  EXPECT_TRUE(filter_from("trace").enabled(Level::Trace, "server"));
}

TEST(LogSetup, ColoursOnlyOnATerminalAndNoColorTurnsThemOffOnlyWhenNonEmpty) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colours;
  };
  for (const auto& c : {Case{nullptr, true, true}, Case{"", true, true}, Case{"1", true, false},
                        Case{nullptr, false, false}, Case{"", false, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << (c.no_color ? c.no_color : "(unset)") << " " << c.terminal);
    EXPECT_EQ(console_colours(c.no_color, c.terminal), c.colours);
  }
}

}  // namespace
}  // namespace qb::log
