/*
 * Checks how settings.json becomes the raw document, its revision, the workspace lists and the
 * typed record. The conversion tests pass JSON text straight to the conversion functions, without
 * a settings file. The file tests write into the data directory and read back through the public
 * readers, where an unreadable file gives an error from the raw readers but defaults from the
 * typed ones. The cache is shared by the whole process, so a test that rewrites the file has to
 * clear or reload it before the typed record shows the new content.
 */
#include "core/config/settings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "core/config/paths.h"
#include "core/config/settings_test_support.h"
#include "core/json/parse.h"

namespace qb::config {
namespace {

using json::Json;
using testing::TempDataDirTest;
namespace fs = std::filesystem;

class ConfigSettingsTest : public TempDataDirTest {};

Settings parse(const char* text) {
  return Settings::from_value(Json::parse(text));
}

// The ids expected when no usable "enabled_agents" array is present. The comparisons are between
// vectors, so the order counts as well as the membership: an id added to the defaults needs the
// same position here.
std::vector<std::string> all_agent_ids() {
  return {"qb-agent", "claude",   "claude-desktop", "codex", "codex-desktop", "pi",
          "gemini",   "opencode", "cursor",         "kiro",  "qwen-code"};
}

TEST_F(ConfigSettingsTest, DefaultsForMissingNullAndWrongTypedKeys) {
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.tunnel_provider, TunnelProvider::none);
  EXPECT_TRUE(d.tmux_detach_others);
  EXPECT_EQ(d.default_agent, "claude");
  EXPECT_EQ(d.enabled_agents, all_agent_ids());
  EXPECT_EQ(d.api_bridge.retry_429, (Retry429Settings{true, 10, 10}));
  EXPECT_EQ(d.channels, Json::object());
  EXPECT_EQ(d.default_workspace, root() / "workspaces");
  EXPECT_TRUE(d.workspaces.empty());
  EXPECT_FALSE(d.proxy.enabled);
  EXPECT_FALSE(d.ui_dev_origin);

  // Documents that are not objects, and every key null or of a wrong type.
  for (const char* text : {"[]", "5", "null", "\"x\""}) EXPECT_EQ(parse(text), d) << text;
  // "channels" is missing from the key list because it does not fall back like the others: a null
  // there is kept as null, as the table in ScalarReadingRules expects.
  for (const char* bad : {"null", "[1]", "7", "true"}) {
    std::string doc = "{";
    for (const char* key : {"tunnel", "startkit", "default_workspace", "workspaces", "tmux",
                            "default_agent", "enabled_agents", "api_bridge", "local_agent_api",
                            "search_tool", "service_side", "remote", "proxy"}) {
      doc += fmt::format("\"{}\": {},", key, bad);
    }
    // Each key above leaves a trailing comma, so a last member is needed to keep the text valid
    // JSON. It also shows that a known key nested under an unknown one has no effect.
    doc += "\"unknown\": {\"tunnel\": 1}}";
    Settings expected = d;
    // An array without agent names still enables the built-in agent.
    if (std::string_view(bad) == "[1]") expected.enabled_agents = {"qb-agent"};
    EXPECT_EQ(parse(doc.c_str()), expected) << doc;
  }
  // Nested keys of the wrong type.
  EXPECT_EQ(parse(R"({"tunnel": {"provider": 1, "ngrok": [], "cloudflare": {"hostname": 2}},
                      "api_bridge": {"retry_429": {"enabled": "no", "delay_seconds": "5"}},
                      "proxy": {"http_proxy": 3, "enabled": "yes"},
                      "tmux": {"detach_others": "false"}})"),
            d);
}

TEST_F(ConfigSettingsTest, ScalarReadingRules) {
  struct Case {
    const char* doc;
    std::function<bool(const Settings&)> check;
  };
  // Each check looks only at the fields its document is about. Provider and toolchain mode match
  // after trimming and without regard to case, and an unknown provider reads as none. A proxy
  // address without "enabled" turns the proxy on, while an explicit false beside an address keeps
  // it off.
  const Case cases[] = {
      {R"({"ui_dev_origin": true})", [](const Settings& s) { return s.ui_dev_origin; }},
      {R"({"ui_dev_origin": "true"})", [](const Settings& s) { return !s.ui_dev_origin; }},
      {R"({"tunnel": {"provider": " NGROK "}})",
       [](const Settings& s) { return s.tunnel_provider == TunnelProvider::ngrok; }},
      {R"({"tunnel": {"provider": "Tailscale"}})",
       [](const Settings& s) { return s.tunnel_provider == TunnelProvider::tailscale; }},
      {R"({"tunnel": {"provider": "frp"}})",
       [](const Settings& s) { return s.tunnel_provider == TunnelProvider::none; }},
      {R"({"tunnel": {"ngrok": {"auth_token": "   ", "domain": " d.io "}}})",
       [](const Settings& s) { return s.ngrok.auth_token == "   " && s.ngrok.domain == "d.io"; }},
      {R"({"tunnel": {"ngrok": {"auth_token": "", "domain": "  "}}})",
       [](const Settings& s) { return !s.ngrok.auth_token && !s.ngrok.domain; }},
      {R"({"tunnel": {"cloudflare": {"tunnel_token": " t ", "hostname": "h"}}})",
       [](const Settings& s) {
         // The secrets are kept exactly as written, spaces included, and only an empty string
         // counts as absent. Names such as the ngrok domain are trimmed first, so " d.io " becomes
         // "d.io" and a blank one becomes absent.
         return s.cloudflare.tunnel_token == " t " && s.cloudflare.hostname == "h";
       }},
      {R"({"startkit": {"toolchain_mode": " Managed ", "portable_toolchain": true}})",
       [](const Settings& s) { return s.toolchain_mode && s.portable_toolchain; }},
      {R"({"preview": {"pages_port": 0, "proxy_port": 41002}})",
       [](const Settings& s) {
         // Port 0 must stay a present value, since absent means a port derived from the daemon's.
         // 65536 is one past the 16-bit range and reads as absent in the next case; wrapping it
         // would give 0, which has its own meaning.
         return s.preview.pages_port == 0 && s.preview.proxy_port == 41002;
       }},
      {R"({"preview": {"pages_port": 65536, "proxy_port": "41002"}})",
       [](const Settings& s) { return !s.preview.pages_port && !s.preview.proxy_port; }},
      {R"({"startkit": {"toolchain_mode": "QUILLBAY_managed"}})",
       [](const Settings& s) { return s.toolchain_mode; }},
      {R"({"startkit": {"toolchain_mode": "system"}})",
       [](const Settings& s) { return !s.toolchain_mode; }},
      {R"({"startkit": {"toolchain_mode": true}})",
       [](const Settings& s) { return !s.toolchain_mode; }},
      {R"({"api_bridge": {"retry_429": {"max_retries": null, "delay_seconds": 0}}})",
       [](const Settings& s) {
         // An explicit null differs from a missing key here: null removes the retry limit, while a
         // missing key leaves it at 10. A delay of 0 is raised to 1 rather than replaced by the
         // default, which keeps the field from ever being 0.
         return !s.api_bridge.retry_429.max_retries && s.api_bridge.retry_429.delay_seconds == 1;
       }},
      {R"({"api_bridge": {"retry_429": {"max_retries": 0, "delay_seconds": 3}}})",
       [](const Settings& s) {
         // Zero retries is a real limit and must not be confused with the absent value, which
         // means unlimited. Comparing the optional with 0u fails when it is empty, so this tells
         // the two apart.
         return s.api_bridge.retry_429.max_retries == 0u &&
                s.api_bridge.retry_429.delay_seconds == 3;
       }},
      {R"({"api_bridge": {"retry_429": {"max_retries": -1, "delay_seconds": -2}}})",
       [](const Settings& s) {
         // Negative numbers count as wrongly typed and give the default 10. They are not clamped
         // like the 0 delay, nor converted to huge unsigned values.
         return s.api_bridge.retry_429.max_retries == 10u &&
                s.api_bridge.retry_429.delay_seconds == 10;
       }},
      {R"({"api_bridge": {"retry_429": {"max_retries": 2.5, "delay_seconds": 1e1}}})",
       [](const Settings& s) {
         return s.api_bridge.retry_429.max_retries == 10u &&
                s.api_bridge.retry_429.delay_seconds == 10;
       }},
      {R"({"api_bridge": {"retry_429": {"max_retries": "3"}, "replace_provider_web_search": true}})",
       [](const Settings& s) {
         // One bad value costs only its own field: the quoted "3" falls back to 10 while the
         // sibling flag is still read.
         return s.api_bridge.retry_429.max_retries == 10u &&
                s.api_bridge.replace_provider_web_search;
       }},
      {R"({"search_tool": {"search_context_size": " HIGH ", "max_results": 18446744073709551615}})",
       [](const Settings& s) {
         // 18446744073709551615 is 2^64 - 1, the largest value the field can hold, so it has to
         // pass through the parser without losing precision. One more, in the next case, no longer
         // fits and reads as absent.
         return s.search_tool.search_context_size == "high" &&
                s.search_tool.max_results == 18446744073709551615u;
       }},
      {R"({"search_tool": {"search_context_size": "huge", "max_results": 18446744073709551616}})",
       [](const Settings& s) {
         return !s.search_tool.search_context_size && !s.search_tool.max_results;
       }},
      {R"({"default_agent": "  codex "})",
       [](const Settings& s) { return s.default_agent == "codex"; }},
      {R"({"default_agent": "unknown-agent"})",
       [](const Settings& s) { return s.default_agent == "unknown-agent"; }},
      {R"({"default_agent": " "})", [](const Settings& s) { return s.default_agent == "claude"; }},
      {R"({"proxy": {"http_proxy": " http://p:1 "}})",
       [](const Settings& s) { return s.proxy.enabled && s.proxy.http_proxy == "http://p:1"; }},
      {R"({"proxy": {"http_proxy": "http://p:1", "enabled": false, "no_proxy": "localhost"}})",
       [](const Settings& s) { return !s.proxy.enabled && s.proxy.no_proxy == "localhost"; }},
      {R"({"proxy": {"enabled": true}})", [](const Settings& s) { return s.proxy.enabled; }},
      {R"({"channels": null})", [](const Settings& s) { return s.channels.is_null(); }},
      {R"({"channels": {"b": 1, "a": [2]}})",
       [](const Settings& s) { return json::to_compact(s.channels) == R"({"b":1,"a":[2]})"; }},
      {R"({"local_agent_api": {"enabled": true, "agents": [" b", "a", "b ", "", 3, "  "]}})",
       [](const Settings& s) {
         // " b" and "b " both trim to "b" and merge in the set. The empty string, the number and
         // the blank entry are dropped without affecting the others.
         return s.local_agent_api.enabled &&
                s.local_agent_api.agents == std::set<std::string>{"a", "b"};
       }},
      {R"({"service_side": {"image_input": {"enabled": true, "profile_id": " p ", "model": ""}}})",
       [](const Settings& s) {
         const auto& i = s.service_side.image_input;
         return i.enabled && i.profile_id == "p" && !i.model && !i.api_type;
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(parse(c.doc))) << c.doc;
}

// The list keeps its order and its duplicates. In the second document " CLAUDE-CODE " gives
// claude, 4 and "nope" are dropped, "qwen" gives qwen-code, and the second claude stays; qb-agent
// is then appended because it was not listed. When it is listed, as in the third document, it
// keeps its own place.
TEST_F(ConfigSettingsTest, EnabledAgentsResolveAliasesAndKeepBuiltIn) {
  EXPECT_EQ(parse(R"({"enabled_agents": []})").enabled_agents,
            std::vector<std::string>{"qb-agent"});
  EXPECT_EQ(
      parse(R"({"enabled_agents": [" CLAUDE-CODE ", 4, "nope", "qwen", "claude"]})").enabled_agents,
      (std::vector<std::string>{"claude", "qwen-code", "claude", "qb-agent"}));
  EXPECT_EQ(parse(R"({"enabled_agents": ["qb-agent", "codex"]})").enabled_agents,
            (std::vector<std::string>{"qb-agent", "codex"}));
  // A value that is not an array counts as no setting and enables the full default list, whereas
  // an empty array is a choice and leaves only the built-in agent.
  EXPECT_EQ(parse(R"({"enabled_agents": "claude"})").enabled_agents, all_agent_ids());
}

TEST_F(ConfigSettingsTest, SearchSourcesAndRemoteChannels) {
  const Settings s = parse(R"({
    "search_tool": {"stdio_path": " ~/bin/search ", "sources": {
      "Brave": {"api_key": "k1", "enabled": false},
      " brave ": {"api_key_env": " BRAVE_KEY "},
      "tavily": {"base_url": "https://t"},
      "  ": {"api_key": "x"},
      "exa": "not an object"}},
    "remote": {"channels": {
      " Slack ": {"agent_id": "Claude-Code", "profile_id": " p1 "},
      "mail": {"agent_id": "unknown"},
      "": {"agent_id": "codex"},
      "irc": 5}}})");

  // The path is trimmed before the leading "~" is replaced by the home directory; in the other
  // order the space in front would hide the "~".
  EXPECT_EQ(s.search_tool.stdio_path, home_dir() / "bin/search");
  // Only brave and tavily remain: the blank name and the source that is not an object are left
  // out. The later brave replaces the earlier one whole, so neither "k1" nor its enabled false
  // survives.
  ASSERT_EQ(s.search_tool.sources.size(), 2u);
  // Two keys that differ in case and spaces collapse into one; the later member wins.
  EXPECT_EQ(s.search_tool.sources.at("brave"),
            (SearchSourceSettings{std::nullopt, "BRAVE_KEY", std::nullopt, true}));
  // Neither surviving source has an "enabled" key. Brave names a key variable and comes out
  // enabled, while tavily has only a base URL and stays off.
  EXPECT_EQ(s.search_tool.sources.at("tavily"),
            (SearchSourceSettings{std::nullopt, std::nullopt, "https://t", false}));

  // Channel names are trimmed but keep their case, unlike source names. An agent id goes through
  // the alias lookup, and an unknown one empties that field without dropping the channel; an empty
  // name or a value that is not an object does drop it.
  ASSERT_EQ(s.remote_channels.size(), 2u);
  EXPECT_EQ(s.remote_channels.at("Slack"), (RemoteChannelSettings{"claude", "p1"}));
  EXPECT_EQ(s.remote_channels.at("mail"), (RemoteChannelSettings{std::nullopt, std::nullopt}));
}

TEST_F(ConfigSettingsTest, WorkspaceKeys) {
  // Pins what "~" expands to, so the expected paths below can be written out literally.
  env_.set("HOME", "/home/u");
  struct Case {
    const char* doc;
    fs::path default_workspace;  // empty: the built-in workspace
    std::vector<fs::path> listed;
  };
  // In the last case the default becomes /home/u/w, and "/home/u/w/" equals it despite the
  // trailing slash, so it is left out. " /a " and "/a" both stay as /a, the number and the blank
  // are dropped, and "~" becomes /home/u.
  const Case cases[] = {
      {R"({})", {}, {}},
      {R"({"default_workspace": "   ", "workspaces": "x"})", {}, {}},
      // The entry equal to the default goes; other duplicates stay.
      {R"({"default_workspace": " ~/w ", "workspaces": ["/home/u/w/", " /a ", 3, " ", "/a", "~"]})",
       "/home/u/w",
       {"/a", "/a", "/home/u"}},
  };
  for (const Case& c : cases) {
    const WorkspaceSettings ws = workspace_settings(Json::parse(c.doc));
    EXPECT_EQ(ws.default_workspace,
              c.default_workspace.empty() ? workspaces_dir() : c.default_workspace)
        << c.doc;
    EXPECT_EQ(ws.workspaces, c.listed) << c.doc;
  }
  // Without a default, the built-in workspace is the default and is not listed.
  Json doc = {{"workspaces", {"/x", workspaces_dir().string() + "/"}}};
  EXPECT_EQ(workspace_settings(doc).workspaces, std::vector<fs::path>{"/x"});
}

TEST_F(ConfigSettingsTest, ReadSettingsValue) {
  // A missing file reads as the default document.
  auto missing = read_settings_value();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(json::to_compact(*missing), R"({"workspaces":[]})");

  write_settings("[]");
  EXPECT_EQ(read_settings_value().value(), Json::array());
  write_settings(" 5 \n");
  EXPECT_EQ(read_settings_value().value(), Json(5));

  write_settings(R"({"b": 1, "a": 2})");
  EXPECT_EQ(json::to_compact(read_settings_value().value()), R"({"b":1,"a":2})");

  // An empty file is an error, unlike a missing one. The others are a trailing comma, a second
  // document after the first, and a comment, which strict parsing refuses.
  for (const char* invalid : {"", "{\"a\": 1,}", "{} {}", "// c\n{}"}) {
    write_settings(invalid);
    auto value = read_settings_value();
    ASSERT_FALSE(value.has_value()) << invalid;
    // The "read " prefix marks failures to get the text, including bytes that are not UTF-8; parse
    // errors carry the JSON reader's message alone.
    EXPECT_FALSE(value.error().starts_with("read ")) << value.error();
    EXPECT_EQ(read_settings_value_or_empty(), Json::object());
  }

  write_settings("{\"a\": \"\xFF\"}");
  EXPECT_EQ(read_settings_value().error(),
            "read " + settings_path().string() + ": stream did not contain valid UTF-8");

  // A directory in place of the file makes the read fail for a reason other than absence, so it
  // must not be treated as a missing file. The old file has to go first, as both use the same
  // path.
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  EXPECT_EQ(read_settings_value().error(),
            "read " + settings_path().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_settings_file(settings_path()), Settings::defaults());
}

// A file nested deeper than any reader accepts reads like one that does not parse, however deep
// it is (deep enough, it would overflow the stack wherever the document is copied or written).
TEST_F(ConfigSettingsTest, TooDeepFileIsUnreadable) {
  // The agent differs from the default "claude", so a record built from the part before the error
  // would not equal defaults(). The head is 36 characters long, which puts the 127th bracket at
  // column 36 + 127 = 163 for both depths: the parser stops there, however much follows.
  const std::string head = R"({"default_agent":"codex","channels":)";
  for (std::size_t depth : {127, 100000}) {
    write_settings(head + std::string(depth, '[') + std::string(depth, ']') + "}");
    auto value = read_settings_value();
    ASSERT_FALSE(value.has_value()) << depth;
    // The root object is the first level: the 127th bracket opens level 128.
    EXPECT_EQ(value.error(), "recursion limit exceeded at line 1 column 163");
    EXPECT_EQ(read_settings_value_or_empty(), Json::object());
    EXPECT_EQ(read_settings_snapshot().error(), value.error());
    EXPECT_EQ(read_settings_file(settings_path()), Settings::defaults());
    EXPECT_EQ(*reload_settings(), Settings::defaults());
  }
  // With the root object, 126 brackets make 127 levels, the deepest document accepted. The read
  // has to be a reload, because the loop left defaults in the cache.
  write_settings(head + std::string(126, '[') + std::string(126, ']') + "}");
  const auto at_limit = reload_settings();
  EXPECT_EQ(at_limit->default_agent, "codex");
  EXPECT_EQ(json::nesting_depth(at_limit->channels), 126u);
}

TEST(ConfigSettings, SnapshotRevisionIsSha256OfCompactText) {
  // The spaces in the input do not reach the hash, since the revision is taken over the compact
  // form {"a":1}.
  auto one = settings_snapshot(Json::parse(R"({ "a" : 1 })"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->revision, "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  EXPECT_EQ(json::to_compact(one->settings), R"({"a":1})");
  auto reordered = settings_snapshot(Json::parse(R"({"b": 2, "a": 1})"));
  EXPECT_EQ(reordered->revision,
            "3fb75453225c732a76b7899ea2096dda1455189c89817239732182f73fe5a09f");
  // Member order is part of the compact text, so the same members in another order give another
  // revision.
  EXPECT_NE(reordered->revision, settings_snapshot(Json::parse(R"({"a": 1, "b": 2})"))->revision);
}

TEST_F(ConfigSettingsTest, CacheIsFilledEmptiedAndReloaded) {
  const auto first = load_settings();
  // The set-up created the default file; the record holds every default.
  ASSERT_TRUE(fs::is_regular_file(settings_path()));
  EXPECT_EQ(*first, Settings::defaults());
  EXPECT_EQ(read_settings_snapshot()->settings, Json::parse(R"({"workspaces": []})"));

  write_settings(R"({"default_agent": "codex"})");
  // Compares the shared pointers, not the records: the cache must hand out the very same object
  // although the file has changed.
  EXPECT_EQ(load_settings(), first);  // served from the cache

  clear_settings_cache();
  const auto second = load_settings();
  EXPECT_EQ(second->default_agent, "codex");
  EXPECT_EQ(first->default_agent, "claude");  // a value handed out earlier is unchanged

  write_settings(R"({"default_agent": "gemini"})");
  const auto reloaded = reload_settings();
  EXPECT_EQ(reloaded->default_agent, "gemini");
  EXPECT_EQ(load_settings(), reloaded);

  write_settings("not json");
  // A file that does not parse does not keep the last good record alive: the reload gives
  // defaults, not "gemini".
  EXPECT_EQ(*reload_settings(), Settings::defaults());
}

TEST_F(ConfigSettingsTest, ConcurrentLoadsFillTheCacheOnce) {
  write_settings(R"({"default_agent": "pi"})");
  // Sized before the threads start, so each one writes through a reference to its own element and
  // the vector never reallocates under them. The joins below must finish before the slots are
  // read.
  std::vector<std::shared_ptr<const Settings>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = load_settings(); });
  for (auto& t : threads) t.join();
  // Pointer equality shows that the threads share one record; eight separate reads of the same
  // file would give equal values but different pointers.
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(seen.front()->default_agent, "pi");
}

}  // namespace
}  // namespace qb::config
