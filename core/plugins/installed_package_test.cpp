/*
 * Lays a package out on disk and checks that the lookup uses the plugins folder of the data
 * directory and compares the version.
 */
#include "core/plugins/installed_package.h"

#include <gtest/gtest.h>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/config/settings_test_support.h"

namespace qb::plugins {
namespace {

using agents::install::testing::lay_out_package;

using PluginPackage = config::testing::TempDataDirTest;

TEST_F(PluginPackage, ThePluginsFolderOfTheDataDirectoryIsThePrefix) {
  lay_out_package(root() / "plugins", "pi-acp", R"({"version": "0.0.27"})", "pi-acp");
  EXPECT_TRUE(is_plugin_package_installed("pi-acp@0.0.27", "pi-acp"));
  // Package and bin are the same as above, so the version alone turns the answer.
  EXPECT_FALSE(is_plugin_package_installed("pi-acp@0.0.28", "pi-acp"));
}

}  // namespace
}  // namespace qb::plugins
