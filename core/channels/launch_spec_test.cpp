/*
 * Checks how a plugin's launch specification is built from its registry entry and the "channels"
 * settings, and how an instance id becomes a folder name. The fixture lays out a plugin in a
 * temporary tree, and its tests vary the entry, manifest or settings before calling
 * build_plugin_launch_spec. The result has two layers: the outer one carries an error when the
 * plugin is refused, the inner one is empty when the plugin is not configured. Tests that depend
 * on the data folder point QUILLBAY_DATA_DIR at a temporary one for their own scope.
 */
#include "core/channels/launch_spec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/settings.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::channels {
namespace {

namespace fs = std::filesystem;
using json::Json;

class LaunchSpec : public ::testing::Test {
 protected:
  // An installed plugin "demo" in <tmp>/plugins/demo with its entry dist/index.js.
  plugins::PluginEntry plugin(std::string entry = "dist/index.js") {
    plugins::PluginEntry p;
    p.manifest.id = "demo";
    p.manifest.version = "1.3.9";
    p.manifest.kind = "channel";
    p.manifest.runtime = "node";
    // Only the manifest follows the argument; the file made below is dist/index.js whatever
    // `entry` says, so a test can name an entry that does not exist.
    p.manifest.entry = std::move(entry);
    p.dir = tmp_.dir("plugins/demo");
    tmp_.file("plugins/demo/dist/index.js", "");
    return p;
  }

  testing::TempDir tmp_{"launch-spec"};
};

TEST_F(LaunchSpec, OnlyConfiguredPluginsGetASpecification) {
  const auto p = plugin();
  // Settings of the wrong shape count as "not configured", not as an error: even the string
  // "demo", equal to the plugin's id, gives an empty inner value.
  for (const Json& channels :
       {Json::object(), Json{{"other", Json::object()}}, Json::array(), Json("demo"), Json()}) {
    auto spec = build_plugin_launch_spec("demo", p, channels);
    ASSERT_TRUE(spec.has_value()) << channels.dump();
    EXPECT_FALSE(spec->has_value()) << channels.dump();
  }
  // A null member is a configuration too.
  auto spec = build_plugin_launch_spec("demo", p, Json{{"demo", nullptr}});
  ASSERT_TRUE(spec.has_value() && spec->has_value());
  EXPECT_TRUE((*spec)->config.is_null());
}

TEST_F(LaunchSpec, FieldsComeFromTheRegistryAndTheSettings) {
  auto p = plugin();
  p.manifest.capabilities.topic_scope = plugins::TopicScope::Chat;
  const Json config = {{"allow_from", {"u1"}}, {"token_env", "DEMO_TOKEN"}};
  auto spec = build_plugin_launch_spec("demo", p, Json{{"demo", config}});
  ASSERT_TRUE(spec.has_value() && spec->has_value());
  const ChannelLaunchSpec& s = **spec;
  EXPECT_EQ(s.kind, "demo");
  EXPECT_EQ(s.instance_id, "demo");
  EXPECT_EQ(s.actor_id, "demo");
  EXPECT_EQ(s.version, "1.3.9");
  EXPECT_EQ(s.runtime, "node");
  EXPECT_EQ(s.plugin_dir, p.dir);
  // The specification holds the path with links resolved, so the expectation resolves the folder
  // too; plugin_entry_path only joins folder and entry.
  EXPECT_EQ(s.entry_path, fs::canonical(p.dir) / "dist" / "index.js");
  EXPECT_EQ(plugin_entry_path(p), p.dir / "dist/index.js");
  EXPECT_EQ(s.config, config);
  EXPECT_FALSE(s.topic_routes);

  p.manifest.capabilities.topic_scope = plugins::TopicScope::Topic;
  // The version in package.json wins over the manifest's 1.3.9, and its surrounding blanks are
  // trimmed.
  tmp_.file("plugins/demo/package.json", R"({"version": " 1.4.0 "})");
  spec = build_plugin_launch_spec("demo", p, Json{{"demo", config}});
  EXPECT_TRUE((*spec)->topic_routes);
  EXPECT_EQ((*spec)->version, "1.4.0");
}

TEST_F(LaunchSpec, EntryMustStayInsideThePluginFolder) {
  tmp_.file("plugins/outside.js", "");
  tmp_.file("elsewhere/evil.js", "");
  // The link's own path lies inside the plugin folder and only its target is outside, so a check
  // on the text of the path alone would accept it.
  const fs::path link = tmp_.dir("plugins/demo/dist") / "linked.js";
  plugin();
  fs::create_symlink(tmp_ / "elsewhere/evil.js", link);
  // In order: a plain climb, a climb through a real subfolder, an absolute path, a link to the
  // outside, and two spellings of the plugin folder itself, which is not below itself.
  const std::vector<std::string> outside = {"../outside.js",
                                            "dist/../../outside.js",
                                            (tmp_ / "elsewhere/evil.js").string(),
                                            "dist/linked.js",
                                            "",
                                            "."};
  for (const std::string& entry : outside) {
    auto spec = build_plugin_launch_spec("demo", plugin(entry), Json{{"demo", Json::object()}});
    ASSERT_FALSE(spec.has_value()) << entry;
    EXPECT_NE(spec.error().find("is not inside its folder"), std::string::npos) << spec.error();
  }
  // Inside, even through a "..", and an entry that is not there yet is still checked.
  for (const std::string entry : {"dist/../dist/index.js", "main.js"}) {
    auto spec = build_plugin_launch_spec("demo", plugin(entry), Json{{"demo", Json::object()}});
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ((*spec)->entry_path.parent_path().filename(), entry == "main.js" ? "demo" : "dist");
  }
}

TEST_F(LaunchSpec, BuiltInChannelIdsAreRefused) {
  for (const char* id : {"web", "tui"}) {
    auto p = plugin();
    p.manifest.id = id;
    // The id has a member in the settings and a valid entry, so the reserved name is the only
    // ground left for refusal.
    auto spec = build_plugin_launch_spec(id, p, Json{{id, Json::object()}});
    ASSERT_FALSE(spec.has_value()) << id;
    EXPECT_NE(spec.error().find("is reserved"), std::string::npos);
  }
}

TEST_F(LaunchSpec, ReadsTheCurrentSettings) {
  testing::ScopedEnv data("QUILLBAY_DATA_DIR", (tmp_ / "data").string());
  tmp_.file("data/settings.json", R"({"channels": {"demo": {"allow_from": ["*"]}}})");
  // Settings cached by an earlier test would hide the file just written; the second clearing keeps
  // this file's content from later tests.
  config::clear_settings_cache();
  auto spec = build_plugin_launch_spec("demo", plugin());
  config::clear_settings_cache();
  ASSERT_TRUE(spec.has_value() && spec->has_value());
  EXPECT_EQ((*spec)->config, (Json{{"allow_from", {"*"}}}));
}

TEST(ChannelInstanceDirs, IdIsFormEncodedUnderTheDataFolder) {
  const auto dirs = channel_instance_dirs("/data", "we chat/1*~");
  EXPECT_EQ(dirs.cache_dir, fs::path("/data/.cache/channels/instance-we+chat%2F1*%7E"));
  EXPECT_EQ(dirs.state_dir, fs::path("/data/state/channels/instance-we+chat%2F1*%7E"));
}

// The id is encoded so that separators, dots and other bytes cannot climb out of the parents.
TEST(ChannelInstanceDirs, EncodedIdUnderCacheAndState) {
  testing::TempDir dir{"dirs"};
  testing::ScopedEnv data("QUILLBAY_DATA_DIR", dir.path().string());
  struct Case {
    std::string id;
    std::string leaf;
  };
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
  // Working out the paths must not create them.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
}

}  // namespace
}  // namespace qb::channels
