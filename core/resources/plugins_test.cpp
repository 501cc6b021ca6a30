/*
 * Checks the shipped plugin catalog, the lookup by id and the rules for reading an entry. Shipped
 * records are compared with fixed values, while defaults and errors are tried on small entries put
 * through the same catalog reader. The last test goes through the embedded loader to see what a
 * failed read logs and returns.
 */
#include "core/resources/plugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

// Wraps one entry in brackets because the catalog is a list. The text is not checked first, so a
// test can also pass something that breaks out of the list.
std::expected<std::vector<PluginDef>, std::string> read_plugins(const std::string& entry) {
  return read_catalog<std::vector<PluginDef>>("plugins.json", "[" + entry + "]");
}

TEST(ResourcesPlugins, CatalogHoldsTheTenPluginsPinnedToTheirRepositories) {
  std::vector<std::string> ids;
  for (const PluginDef& plugin : plugin_defs()) {
    ids.push_back(plugin.id);
    // The repository name falls back to the id: wecom has the slug "qb-plugin-channel-wecom",
    // while qb-search-tool has none and is looked for under its id.
    const std::string repo = plugin.slug.value_or(plugin.id);
    EXPECT_EQ(plugin.github, "https://github.com/quillbay/" + repo) << plugin.id;
    EXPECT_EQ(plugin.revision.size(), 40u) << plugin.id;
    // Upper-case hex digits are refused too, so a revision has a single spelling.
    EXPECT_TRUE(std::ranges::all_of(plugin.revision, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << plugin.id;
    EXPECT_EQ(plugin.install_steps,
              (std::vector<std::string>{"git_clone", "npm_install", "npm_build"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "feishu", "discord", "slack",
                                           "weixin-openclaw-bridge", "whatsapp", "dingtalk",
                                           "wecom", "qqbot", "qb-search-tool"}));

  const PluginDef* wecom = plugin_def("wecom");
  ASSERT_NE(wecom, nullptr);
  EXPECT_EQ(wecom->kind, "channel");
  EXPECT_EQ(wecom->slug, "qb-plugin-channel-wecom");
  EXPECT_EQ(wecom->description,
            "Connect WeCom (企业微信) AI Bot via WebSocket persistent connection.");
  const PluginDef* search = plugin_def("qb-search-tool");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->kind, "search");
  EXPECT_EQ(search->slug, std::nullopt);
  EXPECT_EQ(search->name, "Quillbay Search Tool");
}

// The lookup neither folds case nor trims blanks, and an empty id finds nothing.
TEST(ResourcesPlugins, LookupIsByExactId) {
  // Compares addresses: the lookup must return the catalog's own record, not a copy.
  EXPECT_EQ(plugin_def("telegram"), &plugin_defs()[0]);
  EXPECT_EQ(plugin_def("Telegram"), nullptr);
  EXPECT_EQ(plugin_def(" telegram"), nullptr);
  EXPECT_EQ(plugin_def("qb-plugin-channel-telegram"), nullptr);  // a slug is not an id
  EXPECT_EQ(plugin_def(""), nullptr);
}

// Only the five required fields are given. The unknown "homepage" with its nested value has to be
// skipped whole for the read to succeed.
TEST(ResourcesPlugins, OptionalFieldsTakeTheirDefaults) {
  const std::string required =
      R"("id": "x", "name": "X", "description": "d", "github": "g", "revision": "r")";
  auto plain = read_plugins("{" + required + R"(, "homepage": {"any": [1, null]}})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)[0].kind, "channel");
  EXPECT_EQ((*plain)[0].slug, std::nullopt);
  EXPECT_TRUE((*plain)[0].install_steps.empty());

  // A kind outside the two known ones is kept as written, and a null slug counts as no slug.
  auto odd = read_plugins("{" + required + R"(, "kind": "theme", "slug": null})");
  ASSERT_TRUE(odd.has_value()) << odd.error();
  EXPECT_EQ((*odd)[0].kind, "theme");
  EXPECT_EQ((*odd)[0].slug, std::nullopt);
}

// `base` leaves out id and revision, so each case adds what it needs and goes wrong in one
// respect.
TEST(ResourcesPlugins, BrokenEntriesMakeTheCatalogUnreadable) {
  const std::string base = R"("name": "X", "description": "d", "github": "g")";
  struct Case {
    std::string entry;
    std::string error;
  };
  // A default stands in for a missing key only, so a null "kind" or "install_steps" is an error.
  // The last entry closes the list itself: wrapped, it ends in "] x]", and the text after the
  // first bracket is left over.
  const std::vector<Case> cases = {
      {"{" + base + R"(, "id": "x"})", "missing field `revision`"},
      {R"({"id": "x", "name": "X", "description": "d", "revision": "r"})",
       "missing field `github`"},
      {"{" + base + R"(, "revision": "r"})", "missing field `id`"},
      {"{" + base + R"(, "id": "x", "revision": "r", "id": "y"})", "duplicate field `id`"},
      {"{" + base + R"(, "id": "x", "revision": "r", "kind": null})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(, "id": "x", "revision": "r", "install_steps": null})",
       "invalid type: null, expected a sequence"},
      {"{" + base + R"(, "id": "x", "revision": "r", "install_steps": ["git_clone", 1]})",
       "invalid type: integer `1`, expected a string"},
      {R"("telegram")", "expected struct PluginDef"},
      {"{" + base + R"(, "id": "x", "revision": "r"}] x)", "trailing characters at line 1"},
  };
  for (const Case& c : cases) {
    auto result = read_plugins(c.entry);
    ASSERT_FALSE(result.has_value()) << c.entry;
    EXPECT_TRUE(result.error().starts_with("Failed to parse plugins.json: ")) << result.error();
    // Searches inside the message, as the cause may be surrounded by other text such as a
    // position.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

TEST(ResourcesPlugins, UnreadableEmbeddedCatalogIsReportedWithItsFileNameAndLoadsEmpty) {
  // Must exist before the loads below, so that it receives what they log.
  log::CaptureSink logs;
  // README.md is found but is not JSON, whereas absent.json is not found at all; the two give
  // different messages but the same empty list.
  EXPECT_TRUE(load_embedded_catalog<std::vector<PluginDef>>("README.md").empty());
  EXPECT_TRUE(logs.contains("Failed to parse README.md: expected value at line 1"));
  EXPECT_TRUE(load_embedded_catalog<std::vector<PluginDef>>("absent.json").empty());
  EXPECT_TRUE(logs.contains("Failed to parse absent.json: no such file"));
}

}  // namespace
}  // namespace qb::resources
