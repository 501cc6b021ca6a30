/*
 * Drives the plugin registry against a temporary data directory: the fixture writes small plugin
 * folders, and the tests read back what the loader, the channel listing, the lookups and the
 * summaries report. The registry functions that scan for plugins take no path here, so they must
 * find the folders through the data directory the fixture sets up. Logging is checked as well, and
 * a capture sink has to exist before the load whose messages a test examines.
 */
#include "core/plugins/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"

namespace qb::plugins {
namespace {

namespace fs = std::filesystem;

class PluginsRegistry : public config::testing::TempDataDirTest {
 protected:
  // Creates the folders first because an ofstream does not make them and would fail without a
  // word. The stream is a temporary, so the file is flushed and closed before the function
  // returns. Calling again with the same names replaces the content.
  fs::path add(const std::string& dir, const std::string& file, const std::string& text) {
    const fs::path path = root() / "plugins" / dir / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Both values are pasted in unescaped, so a quote or backslash in them would break the JSON.
  // Blanks pass through unchanged, which the rejection test uses.
  static std::string manifest(const std::string& id, const std::string& kind) {
    return R"({"id":")" + id + R"(","name":"N","version":"0.1.0","kind":")" + kind +
           R"(","entry":"dist/main.js"})";
  }
};

TEST_F(PluginsRegistry, MissingPluginsDirectoryIsEmptyAndSilent) {
  log::CaptureSink sink;
  EXPECT_TRUE(load_registry().empty());
  EXPECT_TRUE(plugin_summaries().empty());
  EXPECT_EQ(summaries_to_json_text({}), "[]");
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(plugin_dir("tunnel-cloudflare"), root() / "plugins" / "tunnel-cloudflare");
}

TEST_F(PluginsRegistry, ChannelPluginSummaryAndEffectiveVersion) {
  add("telegram", "plugin.json", manifest("telegram", "channel"));
  const auto summaries = plugin_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  // The manifest sets just id, name, version, kind and entry. Comparing the whole text therefore
  // also fixes the key order and the defaults of the other fields.
  EXPECT_EQ(summaries_to_json_text(summaries),
            R"([{"id":"telegram","name":"N","version":"0.1.0","kind":"channel","runtime":"",)"
            R"("entry":"dist/main.js","source":"user","dirName":"telegram","configSchema":null,)"
            R"("capabilities":{"interactiveCards":false,"streaming":false,"reactions":false,)"
            R"("editMessage":false,"media":false,"auth":null,"topicScope":"topic"}}])");
  ASSERT_TRUE(find_channel_plugin("telegram"));
  EXPECT_EQ(find_channel_plugin("telegram")->dir, root() / "plugins" / "telegram");

  // Pairs of package.json text and the version the summary must then show. A string that is not
  // blank after trimming overrides the manifest's 0.1.0; blanks, the number 2 and unparsable text
  // fall back to it.
  const std::pair<std::string, std::string> versions[] = {
      {R"({"version": " 0.2.0 "})", "0.2.0"},
      {R"({"version": "   "})", "0.1.0"},
      {R"({"version": 2})", "0.1.0"},
      {"not json", "0.1.0"},
  };
  for (const auto& [package, expected] : versions) {
    // Overwrites the same file on each pass, so the test also shows that summaries are read from
    // disk again and not kept from an earlier call.
    add("telegram", "package.json", package);
    EXPECT_EQ(plugin_summaries().at(0).version, expected) << package;
  }
}

TEST_F(PluginsRegistry, CandidatesAndRejections) {
  add("spaced", "plugin.json", manifest(" telegram ", "channel"));
  add("search", "plugin.json", manifest("qb-search-tool", "search"));
  add("upper", "plugin.json", manifest("upper", "Channel"));
  add("blankkind", "plugin.json", manifest("blank", "  "));
  add("nokind", "plugin.json", R"({"id":"nokind","name":"N","version":"1"})");
  add("blankid", "plugin.json", manifest(" ", "channel"));
  add("broken", "plugin.json", "{\"id\":");
  // The byte 0xFF cannot occur in UTF-8. This manifest is dropped without a log record, unlike
  // "broken", whose parse error is one of the four counted below.
  add("notutf8", "plugin.json", "{\"id\":\"\xff\"}");
  add("nomanifest", "readme.txt", "x");
  // A folder name with a leading dot is passed over even though the manifest inside is valid.
  add(".staging-telegram", "plugin.json", manifest("staged", "channel"));
  add(".backup", "plugin.json", manifest("backup", "channel"));
  std::ofstream(root() / "plugins" / "plain.json") << manifest("plain", "channel");

  // Held by pointer so that capturing can end right after the load. The records are copied out
  // first, because they could not be fetched once the sink is gone.
  auto sink = std::make_unique<log::CaptureSink>();
  const PluginRegistry all = load_registry();
  const auto records = sink->records();
  sink.reset();
  // One parse error and three rejected manifests; the rest is passed over silently.
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(all.size(), 3u);
  ASSERT_TRUE(all.contains("telegram"));
  // The map key is the trimmed id while the manifest keeps the raw text, so a lookup succeeds with
  // "telegram" and fails with the blanks included.
  EXPECT_EQ(all.at("telegram").manifest.id, " telegram ");
  EXPECT_TRUE(find_plugin("telegram"));
  EXPECT_FALSE(find_plugin(" telegram "));
  EXPECT_TRUE(find_plugin("qb-search-tool"));
  EXPECT_TRUE(find_plugin("upper"));
  // The kind is compared exactly, case included: "Channel" loads as a plugin but is no channel
  // plugin, which leaves one entry in the list below.
  EXPECT_FALSE(find_channel_plugin("qb-search-tool"));
  EXPECT_FALSE(find_channel_plugin("upper"));

  const PluginRegistry channels = list_plugins();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(plugin_summaries().at(0).id, " telegram ");

  const auto logged = [&](const std::string& text) {
    return std::ranges::any_of(
        records, [&](const log::Record& r) { return r.message.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("[plugins] failed to parse manifest " +
                     (root() / "plugins" / "broken" / "plugin.json").string() + ": "));
  EXPECT_TRUE(logged("[plugins] skipping plugin with empty id: " +
                     (root() / "plugins" / "blankid" / "plugin.json").string()));
  EXPECT_TRUE(logged("[plugins] skipping plugin 'blank' with empty kind: "));
  EXPECT_TRUE(logged("[plugins] skipping plugin 'nokind' with empty kind: "));
}

TEST_F(PluginsRegistry, FirstListedIdWinsAndSummariesSortByBytes) {
  add("one", "plugin.json", manifest("b", "channel"));
  add("two", "plugin.json", manifest("b", "channel"));
  add("three", "plugin.json", manifest("a", "channel"));
  add("four", "plugin.json", manifest("aa", "channel"));
  add("five", "plugin.json", manifest("Z", "channel"));

  log::CaptureSink sink;
  const PluginRegistry registry = load_registry();
  // Directory iteration has no fixed order, so either folder may be met first. The test asks the
  // registry which one was kept and derives the other: if "one" was kept, the message must name
  // "two" as ignored.
  const fs::path kept = registry.at("b").dir;
  const fs::path dropped =
      kept.filename() == "one" ? root() / "plugins" / "two" : root() / "plugins" / "one";
  EXPECT_TRUE(sink.contains("[plugins] plugin 'b' from " + dropped.string() +
                            " ignored; already loaded from " + kept.string()));

  std::vector<std::string> ids;
  for (const PluginSummary& s : plugin_summaries()) ids.push_back(s.id);
  // "Z" is 0x5A and "a" is 0x61, so upper case comes first; "a" precedes "aa" because it is its
  // prefix.
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "aa", "b"}));
}

}  // namespace
}  // namespace qb::plugins
