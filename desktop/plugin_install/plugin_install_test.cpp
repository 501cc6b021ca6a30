/*
 * Checks the parts of a plugin install that need neither git nor npm: the name rule, the catalog
 * lookup, the trimming of command output for the log, the entry file check and the state reported
 * for an installed plugin. The first three work on values alone. The other two build a plugin
 * folder in a temporary directory and add files step by step, so each expectation depends on the
 * files written before it.
 */
#include "desktop/plugin_install/plugin_install.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::plugin_install {
namespace {

TEST(PluginNames, FollowTheNameRule) {
  // 128 characters is the longest accepted name; the same text with one more "a" is refused below.
  const std::string longest(128, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"telegram", true},     {"a-b", true},  {"0x9", true},  {longest, true},
      {longest + "a", false}, {"", false},    {"-ab", false}, {"ab-", false},
      {"Telegram", false},    {"a_b", false}, {"a.b", false}, {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_plugin_name(c.name), c.valid) << c.name;
}

TEST(PluginCatalogEntry, OnlyValidKnownIdsPass) {
  EXPECT_EQ(catalog_entry("Telegram").error(), "invalid plugin id 'Telegram'");
  // The name rule is applied before the lookup, so a malformed id is reported as invalid and not
  // as unknown.
  EXPECT_EQ(catalog_entry("-x").error(), "invalid plugin id '-x'");
  EXPECT_EQ(catalog_entry("nothing-here").error(), "unknown managed plugin 'nothing-here'");
  auto search = catalog_entry("qb-search-tool");
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(install_dir_name(*search), "qb-search-tool");  // no slug: the id
  EXPECT_EQ(install_steps(*search),
            (std::vector<std::string>{"git_clone", "npm_install", "npm_build"}));
  // An entry that lists no steps of its own gets the default three.
  resources::PluginDef bare;
  EXPECT_EQ(install_steps(bare),
            (std::vector<std::string>{"git_clone", "npm_install", "npm_build"}));
}

TEST(OutputSections, AreTrimmedAndCutFromTheFront) {
  EXPECT_EQ(format_output_section("npm install stdout", ""), std::nullopt);
  EXPECT_EQ(format_output_section("npm install stdout", " \n\t "), std::nullopt);
  EXPECT_EQ(format_output_section("git fetch stderr", "  done\n"), "git fetch stderr:\ndone");
  // 4001 bytes, one over the limit: the leading "x" is dropped and "..." marks the cut.
  const std::string long_text = "x" + std::string(4000, 'y');
  EXPECT_EQ(format_output_section("t", long_text), "t:\n..." + std::string(4000, 'y'));
  // A cut inside a character moves to the next character.
  const std::string wide = "\xC3\xA9" + std::string(3999, 'z');  // 4001 bytes
  // The last 4000 bytes would start with 0xA9, the second half of the two-byte character, so that
  // byte goes too and 3999 remain.
  EXPECT_EQ(format_output_section("t", wide), "t:\n..." + std::string(3999, 'z'));
  // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(format_output_section("t", "ok\xFF"), "t:\nok\xEF\xBF\xBD");
}

TEST(PluginEntryCheck, RefusesPathsThatLeaveThePluginFolder) {
  qb::testing::TempDir dir{"plugin-entry"};
  plugins::PluginManifest manifest;
  manifest.kind = "channel";
  // The third path starts inside the folder but climbs out on the way: one step down, two up.
  for (const std::string_view entry : {"/abs/index.js", "../index.js", "dist/../../x.js", ""}) {
    manifest.entry = entry;
    auto checked = verify_plugin_entry(manifest, dir.path());
    ASSERT_FALSE(checked.has_value()) << entry;
    EXPECT_EQ(checked.error().message(), "plugin manifest contains an invalid entry path");
  }
  manifest.entry = "./dist/index.js";
  EXPECT_EQ(verify_plugin_entry(manifest, dir.path()).error().message(),
            "channel plugin install did not produce dist/index.js");
  // An empty file is enough, because only its existence is checked.
  qb::testing::write_file(dir.path() / "dist" / "index.js", "");
  EXPECT_TRUE(verify_plugin_entry(manifest, dir.path()).has_value());
  // Other kinds have no built entry file to verify, so even an absolute path passes.
  manifest.kind = "tool";
  manifest.entry = "/anything";
  EXPECT_TRUE(verify_plugin_entry(manifest, dir.path()).has_value());
}

TEST(PluginInspection, TellsHowFarAPluginGot) {
  qb::testing::TempDir data{"plugin-inspect"};
  qb::testing::ScopedEnv env{"QUILLBAY_DATA_DIR", data.path().string()};
  const auto dir = data.path() / "plugins" / install_dir_name(*catalog_entry("telegram"));
  const std::string good =
      R"({"id":"telegram","name":"T","version":"1","kind":"channel","runtime":"node",)";
  EXPECT_EQ(inspect_installed_plugin("Telegram"), "unknown_plugin");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "not_installed");
  // lib/run.js does not exist yet: a listed plugin is "ready" without a look at its entry file.
  qb::testing::write_file(dir / "plugin.json", good + R"("entry":" lib/run.js "})");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "ready");  // the registry lists it
  // Another id: the registry does not list it under the catalog id.
  qb::testing::write_file(dir / "plugin.json",
                          R"({"id":"other","name":"T","version":"1","kind":"channel",)"
                          R"("runtime":"node","entry":" lib/run.js "})");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "installed_not_built");
  // The manifest has spaces around the path; finding this file shows that they are trimmed.
  qb::testing::write_file(dir / "lib" / "run.js", "");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "installed_not_discoverable");
  // An entry that climbs out is ignored: dist/main.js is looked for instead.
  qb::testing::write_file(dir / "plugin.json", R"({"id":"other","entry":"../run.js"})");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "installed_not_built");
  qb::testing::write_file(dir / "dist" / "main.js", "");
  EXPECT_EQ(inspect_installed_plugin("telegram"), "installed_not_discoverable");
}

}  // namespace
}  // namespace qb::desktop::plugin_install
