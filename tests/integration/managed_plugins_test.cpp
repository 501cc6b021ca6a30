// The managed plugin list over a real plugins folder: catalog entries, other installed plugins,
// npm ACP adapters, the version decision against a local fake of the code host's raw files, and
// the list's order.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/json/parse.h"
#include "core/resources/agents.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "desktop/onboarding/plugin_manager.h"

namespace qb::desktop::onboarding {
namespace {

// The tests build a plugins folder under a temporary data directory, run the listing or install
// code against it and check the reported statuses. The data directory override leads that code to
// the folder, and the fixture's runtime drives the coroutines to completion. Published versions
// come from the fixture's HTTP server. Tests that need an adapter either lay out its files by hand
// or let a fake npm do it, whose call log shows how often it ran.
class ManagedPluginsTest : public ::testing::Test {
 protected:
  // Replaces only the raw file base and the metadata time limit; the other endpoints keep their
  // default values.
  UpdateEndpoints endpoints() const {
    UpdateEndpoints out = default_update_endpoints();
    out.raw_files = raw_.url("");
    out.metadata_request = std::chrono::seconds(5);
    return out;
  }
  // Publishes `version` as the telegram plugin's package.json at its pinned revision.
  void publish_telegram(std::string_view version) {
    // The revision is read from the catalog, so the route follows the pin when it changes. The
    // catalog must hold a telegram entry, since the pointer is used directly.
    const auto* def = resources::plugin_def("telegram");
    raw_.route(fmt::format("/quillbay/qb-plugin-channel-telegram/{}/package.json", def->revision),
               qb::testing::http_reply(200, fmt::format(R"({{"version":"{}"}})", version)));
  }
  // The folder name and the manifest id are separate arguments, so a test can make them differ, as
  // with folder "custom-im" and id "zz-custom". Only the manifest is written; the entry file it
  // names is not created.
  void install_plugin(std::string_view dir, std::string_view id, std::string_view kind,
                      std::string_view version, std::string_view name = "Installed") {
    qb::testing::write_file(
        data_.path() / "plugins" / dir / "plugin.json",
        fmt::format(R"({{"id":"{}","name":"{}","version":"{}","kind":"{}","runtime":"node",)"
                    R"("entry":"dist/index.js"}})",
                    id, name, version, kind));
  }
  std::vector<ManagedPluginStatus> list(bool refresh) {
    return runtime_.block_on(managed_plugins(refresh, endpoints()));
  }
  // Returns a reference into the given vector, which must therefore outlive the result. A missing
  // entry fails the test without stopping it, and the caller gets an empty status it can still
  // read.
  static const ManagedPluginStatus& find(const std::vector<ManagedPluginStatus>& all,
                                         std::string_view category, std::string_view id) {
    for (const auto& status : all)
      if (status.category == category && status.id == id) return status;
    // Static, so the returned reference stays valid after the function ends.
    static const ManagedPluginStatus none;
    ADD_FAILURE() << "no " << category << " " << id;
    return none;
  }

  // Order matters for these members: the override reads the directory's path and the server takes
  // the runtime. Destruction runs in reverse, so the server goes before the runtime and the
  // override before the directory.
  qb::testing::TempDir data_{"managed-plugins"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  qb::testing::HttpServer raw_{runtime_};
};

TEST_F(ManagedPluginsTest, WithNothingInstalledEveryEntryIsMissingAndTheOrderIsFixed) {
  const auto all = list(false);
  std::size_t catalog = 0;
  for (const auto& def : resources::plugin_defs()) {
    ++catalog;
    // Kind "search" is listed under the category "search" and every other catalog kind under "im".
    const auto& status = find(all, def.kind == "search" ? "search" : "im", def.id);
    // Comparing the serialised objects covers the whole status, so an additional field fails just
    // as a wrong value does.
    EXPECT_EQ(json::to_compact(to_json(status)),
              json::to_compact(json::Json{
                  {"category", def.kind == "search" ? "search" : "im"},
                  {"id", def.id},
                  {"kind", def.kind == "search" ? "Search runtime" : "channel"},
                  {"name", def.name},
                  {"description", def.description},
                  {"status", "missing"},
                  {"installed", false},
                  {"installable", true},
                  {"version", nullptr},
                  {"latestVersion", nullptr},
                  {"source", nullptr},
                  {"path", nullptr},
                  {"github", def.github},
                  {"message", def.kind == "search" ? "Search runtime is not installed"
                                                   : "Plugin is not installed"},
                  {"actions", json::Json{"install"}},
              }));
  }
  std::size_t adapters = 0;
  for (const auto& status : all) {
    if (status.category != "acp") continue;
    ++adapters;
    EXPECT_EQ(status.status, "missing");
    EXPECT_EQ(status.actions, std::vector<std::string>{"install"});
    // Looks the agent up by the status id, so an adapter entry must carry the id of a known agent.
    EXPECT_EQ(status.name, resources::agent_def(status.id)->display_name + " ACP");
  }
  // A lower bound, so new adapters can be added without changing the test.
  EXPECT_GE(adapters, 3u);
  // The sum leaves no room for duplicates or for entries of another category.
  EXPECT_EQ(all.size(), catalog + adapters);
  // "acp" first, then "im", then "search"; names in byte order within a category.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // Compares by category first and by name only within the same category; equal neighbours would
    // still count as sorted.
    return std::tie(a.category, a.name) < std::tie(b.category, b.name);
  }));
  EXPECT_EQ(all.front().category, "acp");
  EXPECT_EQ(all.back().category, "search");

  // A refresh without any published version changes nothing.
  const auto refreshed = list(true);
  // Stops here on a different length, because the loop below indexes both lists with the same
  // position.
  ASSERT_EQ(refreshed.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(json::to_compact(to_json(refreshed[i])), json::to_compact(to_json(all[i])));
}

// Runs the same listing for different pairs of installed and published versions. A published
// version that differs in either direction means "outdated", but it is looked at only when a
// refresh is asked for.
TEST_F(ManagedPluginsTest, TheVersionDecisionComparesTextsOnlyAfterARefresh) {
  struct Case {
    std::string_view installed;  // empty: not installed
    std::string_view published;
    bool refresh;
    std::string_view status;
    std::string_view action;
    // Whether the status should carry the published version as its latest version.
    bool latest;
  };
  // In the last row 0.4.0 is published over an installed 0.3.0, yet without a refresh the status
  // stays "ok" and no latest version is reported.
  const Case cases[] = {
      {"", "0.3.0", true, "missing", "install", true},
      {"0.3.0", "0.3.0", true, "ok", "refresh", true},
      {"0.3.0", "0.2.0", true, "outdated", "update", true},  // lower counts as different
      {"0.3.0", "0.4.0", false, "ok", "refresh", false},
  };
  for (const auto& c : cases) {
    // Clears what the previous row installed; otherwise a row for a missing plugin would depend on
    // its place in the table.
    std::filesystem::remove_all(data_.path() / "plugins");
    if (!c.installed.empty()) install_plugin("telegram", "telegram", "channel", c.installed);
    publish_telegram(c.published);
    const auto all = list(c.refresh);
    const auto& telegram = find(all, "im", "telegram");
    EXPECT_EQ(telegram.status, c.status) << c.installed << " " << c.published;
    EXPECT_EQ(telegram.actions, std::vector<std::string>{std::string(c.action)});
    EXPECT_EQ(telegram.latest_version,
              c.latest ? std::optional<std::string>(c.published) : std::nullopt);
    if (!c.installed.empty()) {
      EXPECT_EQ(telegram.version, c.installed);
      EXPECT_EQ(telegram.source, "user");
      // For a catalog plugin the manifest's relative entry is reported as a full path inside the
      // plugin's folder.
      EXPECT_EQ(telegram.path,
                (data_.path() / "plugins" / "telegram" / "dist" / "index.js").string());
      // The message is the same for the outdated row: only the status and the action tell that an
      // update is there.
      EXPECT_EQ(telegram.message, "Plugin is installed");
    }
  }
}

// Installs four plugins whose ids and kinds disagree in different ways, then checks the category
// each one lands in and what is reported for plugins the catalog does not offer.
TEST_F(ManagedPluginsTest, KindsDecideWhereInstalledPluginsAreListed) {
  install_plugin("custom-im", "zz-custom", "channel", "1.0.0", "zed");
  install_plugin("telegram", "telegram", "search", "2.0.0");               // not a channel plugin
  install_plugin("qb-search-tool", "qb-search-tool", "channel", "0.9.0");  // counts for search
  install_plugin("other-search", "other-search", "search", "0.1.0", "Another");
  const auto all = list(false);

  const auto& custom = find(all, "im", "zz-custom");
  EXPECT_TRUE(custom.installed);
  // A plugin outside the catalog is shown as installed, but it cannot be installed from here and
  // offers no actions.
  EXPECT_FALSE(custom.installable);
  EXPECT_TRUE(custom.actions.empty());
  // Built from the manifest's kind, as there is no catalog description to show.
  EXPECT_EQ(custom.description, "channel plugin");
  EXPECT_EQ(custom.path, "dist/index.js");  // the manifest's entry as written
  EXPECT_EQ(custom.github, std::nullopt);

  // The telegram id now appears twice: the channel entry stays missing, while the installed search
  // plugin gets an entry of its own under "search".
  EXPECT_FALSE(find(all, "im", "telegram").installed);
  const auto& listed_search = find(all, "search", "telegram");
  EXPECT_EQ(listed_search.kind, "Search runtime");
  EXPECT_EQ(listed_search.description, "Host-side web search runtime");

  const auto& tool = find(all, "search", "qb-search-tool");
  EXPECT_TRUE(tool.installed);
  EXPECT_EQ(tool.version, "0.9.0");
  EXPECT_EQ(tool.message, "Search runtime is installed");

  const auto& other = find(all, "search", "other-search");
  EXPECT_FALSE(other.installable);
  // Unlike the custom channel plugin above, a search plugin outside the catalog gets its full
  // path.
  EXPECT_EQ(other.path, (data_.path() / "plugins" / "other-search" / "dist" / "index.js").string());
  // Within "im", the upper-case catalog names sort before the lower-case "zed".
  EXPECT_EQ(
      std::find_if(all.begin(), all.end(), [](const auto& s) { return s.category == "search"; }) -
          1,
      std::find_if(all.begin(), all.end(), [](const auto& s) { return s.id == "zz-custom"; }));
}

TEST_F(ManagedPluginsTest, AnAdapterCountsOnlyAtItsPinnedVersion) {
  const auto* agent = resources::agent_def("pi");
  ASSERT_NE(agent, nullptr);
  // The versions below are written out, so a changed pin stops the test here instead of failing
  // later checks in a confusing way.
  ASSERT_EQ(agent->acp.npm_package, "pi-acp@0.0.27");
  // Lays out an installed package by hand: its package.json, an empty entry script and the link in
  // .bin.
  auto install_adapter = [&](std::string_view version) {
    const auto modules = data_.path() / "plugins" / "node_modules";
    qb::testing::write_file(modules / "pi-acp" / "package.json",
                            fmt::format(R"({{"name":"pi-acp","version":"{}"}})", version));
    qb::testing::write_file(modules / "pi-acp" / "dist" / "index.js", "");
    std::filesystem::create_directories(modules / ".bin");
    // Creating a link fails when the name is taken, so the second call has to remove the first
    // link. Removing one that does not exist is no error.
    std::filesystem::remove(modules / ".bin" / "pi-acp");
    // The relative target is resolved from .bin, so it leads to pi-acp/dist/index.js under
    // node_modules.
    std::filesystem::create_symlink("../pi-acp/dist/index.js", modules / ".bin" / "pi-acp");
  };
  // One patch version below the pin is reported as missing and without a path, although all the
  // files are there.
  install_adapter("0.0.26");
  auto stale = acp_plugin(*agent);
  EXPECT_FALSE(stale.installed);
  EXPECT_EQ(stale.status, "missing");
  EXPECT_EQ(stale.path, std::nullopt);

  install_adapter("0.0.27");
  auto current = acp_plugin(*agent);
  EXPECT_TRUE(current.installed);
  EXPECT_EQ(current.status, "ok");
  EXPECT_EQ(current.actions, std::vector<std::string>{"refresh"});
  EXPECT_EQ(current.message, "ACP adapter is installed");
  EXPECT_EQ(current.description, "Adapter package pi-acp@0.0.27");
  // The reported path is the script the link points to, not the link in .bin.
  EXPECT_EQ(current.path,
            (data_.path() / "plugins" / "node_modules" / "pi-acp" / "dist" / "index.js").string());
}

// Installs the adapter twice and then sends requests that must be refused, counting the lines of
// the npm call log to see whether npm ran.
TEST_F(ManagedPluginsTest, InstallingAnAdapterRunsNpmOnlyWhenItIsMissing) {
  qb::testing::TempDir npm_home{"managed-npm"};
  const auto env = agents::install::testing::install_fake_npm(
      npm_home, agents::install::testing::kFakeNpmInstall);
  // Keeps a registry set in the calling environment from affecting the run.
  qb::testing::ScopedEnv no_registry{"STARTKIT_NPM_REGISTRY", std::nullopt};
  auto install = [&](std::string_view request) {
    auto value = json::parse(std::string(request));
    EXPECT_TRUE(value.has_value());
    return runtime_.block_on(install_managed_plugin(*value, env));
  };
  const auto calls = data_.path() / "plugins" / "npm-calls.log";
  auto first = install(R"({"category":"acp","id":"pi"})");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->at("status"), "ok");
  // Braces around one string build an array with one element, which is the form the actions have.
  EXPECT_EQ(first->at("actions"), json::Json{"refresh"});
  EXPECT_EQ(qb::testing::read_lines(calls).size(), 1u);
  auto again = install(R"({"category":"acp","id":"pi"})");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(qb::testing::read_lines(calls).size(), 1u);  // already there at its version

  struct Case {
    std::string_view request;
    std::string failure;
  };
  // The ids are chosen to reach different refusals: "gemini" is a known agent without an
  // installable adapter, and "telegram" is a channel plugin asked for as a search plugin.
  const Case cases[] = {
      {R"({"category":"acp","id":"nobody"})", "unknown agent 'nobody'"},
      {R"({"category":"acp","id":"gemini"})",
       "agent 'gemini' does not use an installable ACP adapter"},
      {R"({"category":"im","id":"nothing"})", "unknown IM plugin 'nothing'"},
      {R"({"category":"search","id":"telegram"})", "unknown search plugin 'telegram'"},
      {R"({"category":"web","id":"x"})",
       "invalid args `request` for command `install_managed_plugin`: unknown variant `web`, "
       "expected one of `im`, `acp`, `search`"},
      {R"({"id":"x"})",
       "invalid args `request` for command `install_managed_plugin`: missing field `category`"},
  };
  for (const auto& c : cases) {
    auto answer = install(c.request);
    ASSERT_FALSE(answer.has_value()) << c.request;
    EXPECT_EQ(answer.error(), c.failure);
  }
  // Still the one line from the first install, so no refused request reached npm.
  EXPECT_EQ(qb::testing::read_lines(calls).size(), 1u);
}

}  // namespace
}  // namespace qb::desktop::onboarding
