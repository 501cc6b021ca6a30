#include "core/log/filter.h"

#include <gtest/gtest.h>

namespace qb::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool on;
};

struct FilterCase {
  const char* directives;
  std::vector<Probe> probes;
};

TEST(LogFilter, DirectivesDecidePerTargetPrefix) {
  const std::vector<FilterCase> cases = {
      {"info,common=debug",
       {{Level::Debug, "common", true},
        {Level::Debug, "common::config", true},
        {Level::Trace, "common::config", false},
        {Level::Debug, "commonx::a", false},  // prefixes end at "::"
        {Level::Debug, "server::api", false},
        {Level::Info, "server::api", true},
        {Level::Info, "", true}}},
      // The longest matching prefix wins, whatever the order of the directives.
      {"warn,common::config=trace,common=off",
       {{Level::Trace, "common::config::lock", true},
        {Level::Error, "common::settings", false},
        {Level::Warn, "tray", true},
        {Level::Info, "tray", false}}},
      // A bare target enables all its levels; without a default level everything else is off.
      {"common", {{Level::Trace, "common::rt", true}, {Level::Error, "server", false}}},
      // Later directives replace earlier ones for the same prefix; names ignore case.
      {"INFO,Debug,a=info,a=ERROR",
       {{Level::Debug, "x", true}, {Level::Warn, "a::b", false}, {Level::Error, "a", true}}},
      // White space around directives and empty directives are ignored.
      {" error , common = Warn ,,",
       {{Level::Warn, "common", true}, {Level::Warn, "server", false}}},
      {"off", {{Level::Error, "common", false}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target), p.on)
          << c.directives << " level " << static_cast<int>(p.level) << " target " << p.target;
    }
  }
}

TEST(LogFilter, InvalidDirectivesAreRejectedAsAWhole) {
  for (const char* text : {"", "  ", ",", "verbose=", "info,common=loud", "=debug", "a=b=c",
                           "common[span]=debug", "info,target with space"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace qb::log
