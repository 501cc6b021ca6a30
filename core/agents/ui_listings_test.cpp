/*
 * Checks the listings in two ways: hand-made definitions are compared with exact JSON text, and
 * the embedded catalogs are compared with what their own definitions say. The small helpers build
 * agents whose texts all follow from the id, so an expected row can be worked out by eye. The last
 * test covers the JSON forms of DesktopAppEntry, which has no list builder here.
 */
#include "core/agents/ui_listings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agents/desktop_app_entry.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"

namespace qb::agents {
namespace {

using resources::AgentDef;
using resources::Platform;

// Id "win" gives "Name of win", "About win" and the command "win --tui". The default empty
// platform list makes the agent show up on every platform; the remaining fields keep their
// defaults, which the expected JSON shows as null, false or empty.
AgentDef agent(std::string id, std::vector<std::string> platforms = {}) {
  AgentDef def;
  def.id = id;
  def.display_name = "Name of " + id;
  def.description = "About " + id;
  def.platforms = std::move(platforms);
  def.pty.command = id + " --tui";
  return def;
}

std::vector<std::string> ids(const std::vector<AgentListEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(UiListings, AgentEntries) {
  AgentDef full = agent("full");
  full.install = resources::AgentInstallInfo{"npm"};
  full.direct_only = true;
  full.built_in = true;
  full.acp = {"node", {"--acp", "-q"}, "pkg@1.0.0", "pkg-bin", "npm i -g pkg"};
  // Only Windows gets its own command, so the two listings below must differ for this agent:
  // "full.cmd --tui" on Windows and "full --tui" on Linux.
  full.pty.platform_commands = {{"windows", "full.cmd --tui"}};
  const AgentDef bare = agent("bare");
  // On Windows four of the five remain, in this order: full, bare, win, both. The macOS agent
  // stands in the middle, which shows that leaving one out does not disturb the order of the rest.
  const std::vector<AgentDef> defs = {full, bare, agent("mac", {"macos"}),
                                      agent("win", {"windows"}),
                                      agent("both", {"linux", "windows"})};

  // Comparing the whole text pins the key order, the lack of spaces and the keys written as null,
  // none of which a comparison of parsed values would notice.
  EXPECT_EQ(json::write_record_compact(agent_list(defs, Platform::Windows)),
            R"([{"id":"full","display_name":"Name of full","description":"About full",)"
            R"("install_type":"npm","pty_command":"full.cmd --tui","direct_only":true,)"
            R"("built_in":true,"acp_program":"node","acp_args":["--acp","-q"],)"
            R"("acp_npm_package":"pkg@1.0.0","acp_bin_name":"pkg-bin"},)"
            R"({"id":"bare","display_name":"Name of bare","description":"About bare",)"
            R"("install_type":null,"pty_command":"bare --tui","direct_only":false,)"
            R"("built_in":false,"acp_program":"","acp_args":[],"acp_npm_package":null,)"
            R"("acp_bin_name":null},)"
            R"({"id":"win","display_name":"Name of win","description":"About win",)"
            R"("install_type":null,"pty_command":"win --tui","direct_only":false,)"
            R"("built_in":false,"acp_program":"","acp_args":[],"acp_npm_package":null,)"
            R"("acp_bin_name":null},)"
            R"({"id":"both","display_name":"Name of both","description":"About both",)"
            R"("install_type":null,"pty_command":"both --tui","direct_only":false,)"
            R"("built_in":false,"acp_program":"","acp_args":[],"acp_npm_package":null,)"
            R"("acp_bin_name":null}])");

  const auto on_linux = agent_list(defs, Platform::Linux);
  // Both agents limited to another system drop out, while "both" stays because Linux is one of its
  // two platforms.
  EXPECT_EQ(ids(on_linux), (std::vector<std::string>{"full", "bare", "both"}));
  EXPECT_EQ(on_linux[0].pty_command, "full --tui");  // no Linux entry: the default command
  EXPECT_TRUE(agent_list({}, Platform::Linux).empty());
  EXPECT_EQ(json::write_record_compact(agent_list({}, Platform::Linux)), "[]");
}

TEST(UiListings, EmbeddedCatalogs) {
  // The expected ids come from the catalog itself, so adding an agent needs no change here. The
  // filter uses its default platform, which has to agree with the default of `agent_list`.
  std::vector<std::string> want;
  for (const AgentDef& def : resources::agent_defs()) {
    if (resources::supports_platform(def)) want.push_back(def.id);
  }
  const json::Json agents = json::Json::parse(list_agents_json());
  std::vector<std::string> got;
  for (const auto& e : agents) got.push_back(e["id"]);
  EXPECT_EQ(got, want);
  // Without this, two empty lists would compare equal and the test would pass having checked
  // nothing.
  EXPECT_FALSE(got.empty());

  const json::Json tunnels = json::Json::parse(list_tunnels_json());
  // ASSERT ends the test on a length mismatch, before the next line indexes the parsed list.
  ASSERT_EQ(tunnels.size(), resources::tunnel_defs().size());
  EXPECT_EQ(tunnels[0]["id"], resources::tunnel_defs()[0].id);

  for (const auto& p : json::Json::parse(list_plugin_registry_json())) {
    EXPECT_EQ(p["kind"], "channel");
  }
}

TEST(UiListings, TunnelAndPluginEntries) {
  resources::TunnelDef tunnel;
  tunnel.id = "ngrok";
  tunnel.display_name = "ngrok";
  // Set although no row carries it: the expected text shows that the program does not leak into
  // the listing.
  tunnel.program = "ngrok";
  EXPECT_EQ(json::write_record_compact(tunnel_list(std::vector{tunnel})),
            R"([{"id":"ngrok","display_name":"ngrok"}])");

  // Filled by position. The 40-character filler and the empty list at the end are not part of a
  // row, so they must not appear in the expected text.
  resources::PluginDef with_slug{
      "qq", "channel", "qq-bot", "QQ", "QQ bots", "https://x/qq", std::string(40, 'a'), {}};
  resources::PluginDef without_slug{"wecom",      "channel",         std::nullopt,         "WeCom",
                                    "WeCom bots", "https://x/wecom", std::string(40, 'b'), {}};
  resources::PluginDef search{
      "web", "search", "web", "Web", "Search", "https://x/web", std::string(40, 'c'), {}};
  // The "search" plugin sits between the two channel plugins, so the filter has to skip it and go
  // on. The second row also shows the id standing in for the absent slug.
  EXPECT_EQ(json::write_record_compact(
                plugin_registry_list(std::vector{with_slug, search, without_slug})),
            R"([{"id":"qq","kind":"channel","slug":"qq-bot","name":"QQ",)"
            R"("description":"QQ bots","github":"https://x/qq"},)"
            R"({"id":"wecom","kind":"channel","slug":"wecom","name":"WeCom",)"
            R"("description":"WeCom bots","github":"https://x/wecom"}])");
}

TEST(UiListings, DesktopAppEntryForms) {
  const DesktopAppEntry entry{"Claude", "C:\\Apps\\Claude.exe", "app_bundled", "Desktop app"};
  // The path holds single backslashes. The doubled ones in this raw string are the JSON escapes
  // themselves.
  EXPECT_EQ(json::write_record_compact(entry),
            R"({"appName":"Claude","path":"C:\\Apps\\Claude.exe","source":"app_bundled",)"
            R"("sourceLabel":"Desktop app"})");
  // Here the literal is not raw, so each JSON escape of two backslashes takes four in the source.
  // The pretty form indents by two spaces and ends without a newline.
  EXPECT_EQ(json::to_pretty(json::to_json(entry)),
            "{\n"
            "  \"appName\": \"Claude\",\n"
            "  \"path\": \"C:\\\\Apps\\\\Claude.exe\",\n"
            "  \"source\": \"app_bundled\",\n"
            "  \"sourceLabel\": \"Desktop app\"\n"
            "}");
}

}  // namespace
}  // namespace qb::agents
