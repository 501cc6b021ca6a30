/*
 * Table-driven tests of the launcher preferences: reading them from JSON, the two edit steps, the
 * Windows choice of terminal and the round trip through settings.json. The first three tests work
 * on parsed documents and a given lookup, except for two checks against the real PATH; the last
 * one goes through a settings file. Table rows print their stored input on failure, which tells
 * the failing case apart.
 */
#include "core/terminal/terminal_prefs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/agents/preferences/launcher.h"
#include "core/config/settings_test_support.h"
#include "core/config/settings_update.h"
#include "core/log/log.h"
#include "core/testing/files.h"

namespace qb::terminal {
namespace {

using json::Json;

// An absent block gives the defaults silently, an unreadable one gives them with a warning. An
// empty array counts as readable, null does not. A mode may also be an object with that single key
// and a null value: {"on":null} gives On, while {"on":1}, {} and two keys fail.
TEST(LauncherPrefsTerminal, ReadsModesAndFallsBackAlone) {
  using M = CompatibilityBridgeMode;
  struct Case {
    const char* root;
    std::optional<std::string> terminal;
    std::optional<M> mode;
    // False also demands that the warning is absent.
    bool warns;
  };
  const Case cases[] = {
      {R"({})", {}, {}, false},
      {R"({"launcher":[]})", {}, {}, false},
      {R"({"launcher":null})", {}, {}, true},
      {R"({"launcher":{"terminal":"kitty","compatibility_bridge":"off"}})", "kitty", M::Off, false},
      {R"({"launcher":{"terminal":"Not A Kind","compatibility_bridge":null}})",
       "Not A Kind",
       {},
       false},
      {R"({"launcher":{"compatibility_bridge":{"on":null}}})", {}, M::On, false},
      {R"({"launcher":{"compatibility_bridge":"ON"}})", {}, {}, true},
      {R"({"launcher":{"compatibility_bridge":{"on":1}}})", {}, {}, true},
      {R"({"launcher":{"compatibility_bridge":{"on":null,"off":null}}})", {}, {}, true},
      {R"({"launcher":{"compatibility_bridge":{}}})", {}, {}, true},
      {R"({"launcher":{"terminal":3}})", {}, {}, true},
      // A malformed agents view does not touch this view.
      {R"({"launcher":{"agents":null,"terminal":"xterm"}})", "xterm", {}, false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, before the read, so that an earlier row's warning cannot count for
    // this one.
    log::CaptureSink logs;
    const LauncherPrefsFile prefs = read_launcher_prefs(Json::parse(c.root));
    EXPECT_EQ(prefs.terminal, c.terminal) << c.root;
    EXPECT_EQ(prefs.compatibility_bridge, c.mode) << c.root;
    EXPECT_EQ(logs.contains("[launcher] settings.json launcher prefs parse error: "), c.warns)
        << c.root;
  }
}

// Comparing the whole compact document pins key order too: a new key goes to the end, a replaced
// one keeps its place. The view's other key is normalised when it can be read, so setting the
// terminal also turns {"on":null} into "on".
TEST(LauncherPrefsTerminal, SettersRewriteOnlyTheirView) {
  struct Case {
    const char* root;
    std::function<std::expected<void, std::string>(Json&)> edit;
    // The document after the edit, or "error: " and the message when the step fails.
    const char* result;
  };
  auto kitty = [](Json& d) { return set_terminal_pref(d, TerminalKind::Kitty); };
  auto off = [](Json& d) { return set_compatibility_bridge_pref(d, CompatibilityBridgeMode::Off); };
  const Case cases[] = {
      {R"({"a":1})", kitty, R"({"a":1,"launcher":{"terminal":"kitty"}})"},
      {R"({"launcher":"junk"})", off, R"({"launcher":{"compatibility_bridge":"off"}})"},
      {R"({"launcher":{"compatibility_bridge":{"on":null},"agents":null,"terminal":"x"}})", kitty,
       R"({"launcher":{"compatibility_bridge":"on","agents":null,"terminal":"kitty"}})"},
      // A key of the view that cannot be read and is not being set stays as stored.
      {R"({"launcher":{"compatibility_bridge":"ON"}})", kitty,
       R"({"launcher":{"compatibility_bridge":"ON","terminal":"kitty"}})"},
      {R"({"launcher":{"terminal":7,"compatibility_bridge":"on"}})", off,
       R"({"launcher":{"terminal":7,"compatibility_bridge":"off"}})"},
      {R"("root")", kitty, "error: settings.json root must be a JSON object"},
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.root);
    auto r = c.edit(doc);
    EXPECT_EQ(r ? json::to_compact(doc) : "error: " + r.error(), c.result) << c.root;
  }
}

// A stored Windows Terminal kind needs wt.exe as well as its shell: with powershell.exe alone,
// "windows-terminal-powershell" ends as Powershell. "kitty" is ignored although it is on the path,
// and as powershell.exe is missing there, pwsh.exe decides for Powershell7.
TEST(LauncherPrefsTerminal, ResolveHonoursOnlyAvailablePowershellKinds) {
  struct Case {
    std::optional<std::string> stored;
    std::set<std::string_view> on_path;
    TerminalKind expected;
  };
  using K = TerminalKind;
  const Case cases[] = {
      {{}, {}, K::Powershell},
      {{}, {"pwsh.exe"}, K::Powershell7},
      {{}, {"pwsh.exe", "powershell.exe"}, K::Powershell},
      {"powershell-7", {"pwsh.exe", "powershell.exe"}, K::Powershell7},
      {"Powershell-7", {"pwsh.exe", "powershell.exe"}, K::Powershell},
      {"windows-terminal-powershell-7", {"wt.exe", "pwsh.exe"}, K::WindowsTerminalPowershell7},
      {"windows-terminal-powershell", {"powershell.exe"}, K::Powershell},
      {"kitty", {"pwsh.exe", "kitty"}, K::Powershell7},
  };
  for (const auto& c : cases) {
    auto on_path = [&](std::string_view exe) { return c.on_path.contains(exe); };
    EXPECT_EQ(resolve_terminal(LauncherPrefsFile{c.stored, {}}, on_path), c.expected)
        << c.stored.value_or("(none)");
  }
  // Relies on the kinds being numbered from 0 without gaps and on Wezterm being the last; a kind
  // added after it would go unchecked until this bound is moved.
  for (int i = 0; i <= static_cast<int>(K::Wezterm); ++i) {
    const auto kind = static_cast<K>(i);
    EXPECT_EQ(terminal_kind_from_name(terminal_kind_name(kind)), kind);
  }
  // These two search the PATH of the test process, so the machine must have sh on it.
  EXPECT_TRUE(executable_on_path("sh"));
  EXPECT_FALSE(executable_on_path("no-such-program-quillbay"));
}

// The agents view and the terminal view edit the same "launcher" block.
class TerminalPrefsFiles : public config::testing::TempDataDirTest {};

// Two updates in a row must each keep what the other view stored, along with "workspace" and "z",
// which belong to neither. The second one also rewrites the bridge mode in its short form.
TEST_F(TerminalPrefsFiles, BothViewsShareTheBlockThroughTheUpdate) {
  write_settings(
      R"({"launcher": {"workspace": "/old", "compatibility_bridge": {"on": null}}, "z": 1})");

  auto r = config::update_settings_json(
      [](Json& d) { return agents::preferences::set_agent_profile(d, "codex", "p"); });
  ASSERT_TRUE(r.has_value()) << r.error();
  r = config::update_settings_json(
      [](Json& d) { return set_terminal_pref(d, TerminalKind::Kitty); });
  ASSERT_TRUE(r.has_value()) << r.error();

  // Compares the exact text, so indentation, key order and the lack of a final newline all count.
  EXPECT_EQ(
      qb::testing::read_file(root() / "settings.json"),
      "{\n  \"launcher\": {\n    \"workspace\": \"/old\",\n    \"compatibility_bridge\": \"on\",\n"
      "    \"agents\": {\n      \"codex\": {\n        \"profile_id\": \"p\"\n      }\n    },\n"
      "    \"terminal\": \"kitty\"\n  },\n  \"z\": 1\n}");
  EXPECT_EQ(agents::preferences::load_agents_prefs().agents.at("codex").profile_id, "p");
  EXPECT_EQ(load_launcher_prefs(), CompatibilityBridgeMode::On);
  auto [settings, prefs] = agents::preferences::load_settings_with_prefs();
  EXPECT_EQ(prefs.agents.size(), 1u);

  // An unreadable settings.json gives the defaults without a message.
  write_settings("{oops");
  // Captures from here on, so the earlier updates and loads cannot add records to the empty list
  // expected below.
  log::CaptureSink logs;
  EXPECT_EQ(agents::preferences::load_agents_prefs(), agents::preferences::AgentsPrefsFile{});
  EXPECT_EQ(load_launcher_prefs(), CompatibilityBridgeMode::Auto);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace qb::terminal
