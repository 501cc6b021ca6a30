#include "core/agents/install/installed_package.h"

#include <gtest/gtest.h>

#include "core/agents/install/fake_npm_test_support.h"

namespace qb::agents::install {
namespace {

using qb::testing::TempDir;
using testing::lay_out_package;

TEST(InstalledPackage, AnswersYesOnlyForThePinnedVersionOfAResolvableCommand) {
  struct Case {
    const char* spec;
    const char* bin;                 // the command asked for
    const char* name;                // the folder under node_modules that is laid out
    std::string package_json;        // its package.json
    const char* installed_bin = "";  // the command linked in node_modules/.bin
    bool installed;
  };
  const Case cases[] = {
      // Without a pinned version the command alone decides; package.json is not read.
      {"tool", "tool", "tool", "not json", "tool", true},
      {"tool", "tool", "tool", R"({"version": "1.0.0"})", "", false},
      {"  tool@1.2.3 ", "tool", "tool", R"({"version": "1.2.3"})", "tool", true},
      {"tool@1.2.3", "tool", "tool", R"({"version": "1.2.3"})", "", false},
      {"tool@1.2.3", "tool", "tool", R"({"version": "1.2.4"})", "tool", false},
      {"tool@1", "tool", "tool", R"({"version": 1})", "tool", false},
      {"tool@1.2.3", "tool", "tool", R"({"name": "tool"})", "tool", false},
      {"tool@1.2.3", "tool", "tool", R"(["1.2.3"])", "tool", false},
      {"tool@1.2.3", "tool", "tool", R"({"version": "1.2.3")", "tool", false},
      // Tags, ranges and a leading "v" are compared as text.
      {"tool@latest", "tool", "tool", R"({"version": "9.9.9"})", "tool", false},
      {"tool@^1.0.0", "tool", "tool", R"({"version": "1.0.0"})", "tool", false},
      {"tool@v1.0.0", "tool", "tool", R"({"version": "1.0.0"})", "tool", false},
      // Scoped names are one folder per part; the command is the package's own.
      {"@scope/tool@2.0", "tool", "@scope/tool", R"({"version": "2.0"})", "tool", true},
      {"@scope/tool@2.0", "tool", "tool", R"({"version": "2.0"})", "tool", false},
      {"@scope/tool@2.0", "other", "@scope/tool", R"({"version": "2.0"})", "tool", false},
      // A name that would step out of node_modules names no package there.
      {"../tool@1.0", "tool", "../tool", R"({"version": "1.0"})", "tool", false},
      {"@scope/./tool@1.0", "tool", "@scope/tool", R"({"version": "1.0"})", "tool", false},
  };
  for (const auto& c : cases) {
    TempDir prefix;
    lay_out_package(prefix.path(), c.name, c.package_json, c.installed_bin);
    EXPECT_EQ(is_package_installed(c.spec, c.bin, prefix.path()), c.installed)
        << c.spec << " with " << c.name << ": " << c.package_json;
  }
}

}  // namespace
}  // namespace qb::agents::install
