/*
 * Tests the agents view of the launcher block, first on JSON values in memory and then on a real
 * settings.json in a temporary data directory. The in-memory tests are tables: read_view and
 * edited turn an outcome into text, which is compared with the expected compact JSON, so key order
 * is checked along with the content. The file tests call the transactions and read the file back,
 * covering formatting, unchanged files after failures, symbolic links and concurrent writers.
 */
#include "core/agents/preferences/launcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/config/settings_test_support.h"
#include "core/config/settings_update.h"
#include "core/log/log.h"
#include "core/testing/files.h"

namespace qb::agents::preferences {
namespace {

using json::Json;

constexpr std::string_view kWarning = "[launcher] settings.json launcher prefs parse error: ";

// The agents view of `root` in its written form, and the warning it logged ("" when none).
std::pair<std::string, std::string> read_view(const Json& root) {
  // The sink has to exist before the read, since the warning is logged during it.
  log::CaptureSink logs;
  const AgentsPrefsFile prefs = read_agents_prefs(root);
  std::string warning;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with(kWarning)) warning = r.message;
  }
  // The dereference relies on the conversion succeeding, which holds as long as the paths in the
  // cases are valid UTF-8.
  return {json::to_compact(*agents_prefs_to_json(prefs)), warning};
}

// One unreadable part empties the whole view: in the case with codex set to null, the readable
// selected_agent "a" is lost as well. Null means absent for the optional fields, but it is an
// error for agents, launch_args and source.
TEST(AgentStatePrefs, AgentsViewReadsLenientlyAndFallsBackAsAWhole) {
  struct Case {
    const char* root;
    const char* view;     // written form of what was read
    const char* problem;  // part of the warning, or "" for none
  };
  // The rank cases sit at the edge of a 32-bit unsigned number: 4294967295 is read and written
  // back, while 4294967296, -1 and 1.5 are refused. An entry whose fields are all null stays in
  // the view as an empty object, because reading does not drop empty entries; only changes do.
  const Case cases[] = {
      {R"({"a":1})", "{}", ""},
      {R"([1])", "{}", ""},
      {R"({"launcher":[]})", "{}", "invalid type: an array, expected struct AgentsPrefsFile"},
      {R"({"launcher":null})", "{}", "expected struct AgentsPrefsFile"},
      {R"({"launcher":"x"})", "{}", "expected struct AgentsPrefsFile"},
      {R"({"launcher":{"selected_agent":null,"default_agent":"codex","terminal":"kitty","x":[]}})",
       R"({"default_agent":"codex"})", ""},
      {R"({"launcher":{"agents":null}})", "{}", "agents"},
      {R"({"launcher":{"agents":[]}})", "{}", "agents"},
      {R"({"launcher":{"selected_agent":"a","agents":{"codex":null,"claude":{}}}})", "{}",
       "agents.codex"},
      {R"({"launcher":{"agents":{"zed":{"profile_id":"p"},"codex":{"workspace":"/w","x":1}}}})",
       R"({"agents":{"codex":{"workspace":"/w"},"zed":{"profile_id":"p"}}})", ""},
      {R"({"launcher":{"agents":{"zed":{"profile_id":"p"},"codex":["q","/w"]}}})", "{}",
       "agents.codex: invalid type: an array, expected struct AgentLaunchPreference"},
      {R"({"launcher":{"agents":{"c":{"executable":{"version":"1"}}}}})", "{}",
       "missing field `path`"},
      {R"({"launcher":{"agents":{"c":{"executable":{"path":"/x","rank":4294967295,"y":1}}}}})",
       R"({"agents":{"c":{"executable":{"path":"/x","source":"manual_path",)"
       R"("source_label":"Manual path","rank":4294967295}}}})",
       ""},
      {R"({"launcher":{"agents":{"c":{"executable":{"path":"/x","rank":4294967296}}}}})", "{}",
       "rank"},
      {R"({"launcher":{"agents":{"c":{"executable":{"path":"/x","rank":-1}}}}})", "{}", "rank"},
      {R"({"launcher":{"agents":{"c":{"executable":{"path":"/x","rank":1.5}}}}})", "{}", "rank"},
      {R"({"launcher":{"agents":{"c":{"executable":{"path":"/x","source":null}}}}})", "{}",
       "source"},
      {R"({"launcher":{"agents":{"c":{"executable":["/x",null,"2"]}}}})", "{}",
       "expected struct AgentExecutablePreference"},
      {R"({"launcher":{"agents":{"c":{"executable":null,"workspace":null}}}})",
       R"({"agents":{"c":{}}})", ""},
      {R"({"launcher":{"agents":{"c":{"launch_args":{"terminal":"--x"}}}}})", "{}", "terminal"},
      {R"({"launcher":{"agents":{"c":{"launch_args":{"acp":["--a",1]}}}}})", "{}", "acp"},
      {R"({"launcher":{"agents":{"c":{"launch_args":null}}}})", "{}", "launch_args"},
      {R"({"launcher":{"agents":{"c":{"profile_id":"p","launch_args":{}}}}})",
       R"({"agents":{"c":{"profile_id":"p"}}})", ""},
  };
  for (const auto& c : cases) {
    // The warning is checked even where the view comes out as {}, as this tells a missing block
    // (silent) from an unreadable one (logged).
    const auto [view, warning] = read_view(Json::parse(c.root));
    EXPECT_EQ(view, c.view) << c.root;
    if (*c.problem == '\0') {
      EXPECT_EQ(warning, "") << c.root;
    } else {
      // Only a part of the description is compared, so a case pins the place or kind of the
      // problem and not the full wording.
      EXPECT_TRUE(warning.find(c.problem) != std::string::npos) << c.root << " -> " << warning;
      EXPECT_TRUE(warning.ends_with(" - using default")) << warning;
    }
  }
}

// Runs an edit on a copy of `root` and renders the outcome (compact root, or the error text).
template <class Edit>
std::string edited(const char* root, Edit edit) {
  Json doc = Json::parse(root);
  const std::string before = json::to_compact(doc);
  auto r = edit(doc);
  if (!r) {
    // An edit step may run together with a caller's own change on the same root, so a step that
    // fails must not leave part of its work behind.
    EXPECT_EQ(json::to_compact(doc), before) << "a failed edit changed the root";
    return "error: " + r.error();
  }
  return json::to_compact(doc);
}

// The swap-remove case starts with the keys selected_agent, default_agent, terminal, workspace.
// default_agent is set in its place, then the null selected_agent is removed and the last key,
// workspace, moves to the front, which gives workspace, default_agent, terminal.
TEST(AgentStatePrefs, AgentEditsRewriteOnlyTheirKeys) {
  using Exe = AgentExecutablePreference;
  // The result is the compact root after the edit, or "error: " followed by the error text, as
  // edited returns it.
  struct Case {
    const char* name;
    const char* root;
    std::function<std::expected<void, std::string>(Json&)> edit;
    const char* result;
  };
  // In the profile case, entry a held nothing but the profile and goes, b keeps its workspace, c
  // stays because "P" differs from "p" in case, and d goes because it was empty from the start. In
  // the workspace case "/w/" and "/w" count as the same folder, so a is removed and b keeps only
  // its profile.
  const Case cases[] = {
      {"new launcher block goes last", R"({"a":1})",
       [](Json& d) { return set_selected_agent(d, "codex"); },
       R"({"a":1,"launcher":{"selected_agent":"codex"}})"},
      {"swap-remove of a cleared key; foreign keys stay",
       R"({"launcher":{"selected_agent":null,"default_agent":"a","terminal":"kitty","workspace":"/w"}})",
       [](Json& d) { return set_default_agent(d, "b", std::nullopt); },
       R"({"launcher":{"workspace":"/w","default_agent":"b","terminal":"kitty"}})"},
      {"default agent with profile", R"({"launcher":{"default_profile_id":"old"}})",
       [](Json& d) { return set_default_agent(d, "b", "p"); },
       R"({"launcher":{"default_profile_id":"p","default_agent":"b"}})"},
      {"entry created, agents sorted", R"({"launcher":{"agents":{"zed":{"profile_id":"z"}}}})",
       [](Json& d) { return set_agent_profile(d, "codex", "p"); },
       R"({"launcher":{"agents":{"codex":{"profile_id":"p"},"zed":{"profile_id":"z"}}}})"},
      {"last preference cleared removes launcher",
       R"({"launcher":{"agents":{"c":{"profile_id":"p"}}},"z":1})",
       [](Json& d) { return set_agent_profile(d, "c", std::nullopt); }, R"({"z":1})"},
      {"executable rebuilt in record order", R"({"launcher":{"agents":{"c":{"profile_id":"p"}}}})",
       [](Json& d) {
         // realpath and version stay unset and are left out of the result, while source and
         // source_label are written with their default values. The key order follows the record,
         // not the order of these assignments.
         Exe e;
         e.path = "/bin/c";
         e.package = "pkg";
         e.rank = 3;
         return set_agent_executable(d, "c", e);
       },
       R"({"launcher":{"agents":{"c":{"profile_id":"p","executable":{"path":"/bin/c",)"
       R"("source":"manual_path","source_label":"Manual path","rank":3,"package":"pkg"}}}}})"},
      {"launch args, empty list left out", R"({})",
       [](Json& d) {
         // The first list is terminal and the second acp; only the second has content, so only
         // "acp" is written.
         return set_agent_launch_args(d, "c", AgentLaunchArgs{{}, {"--acp"}});
       },
       R"({"launcher":{"agents":{"c":{"launch_args":{"acp":["--acp"]}}}}})"},
      {"empty launch args remove the entry",
       R"({"launcher":{"agents":{"c":{"launch_args":{"acp":["x"]}}}}})",
       [](Json& d) { return set_agent_launch_args(d, "c", AgentLaunchArgs{}); }, R"({})"},
      {"empty workspace is stored as given",
       R"({"launcher":{"agents":{"c":{"workspace":"/w","profile_id":"p"}}}})",
       [](Json& d) { return set_agent_workspace(d, "c", ""); },
       R"({"launcher":{"agents":{"c":{"profile_id":"p","workspace":""}}}})"},
      {"workspace that is not UTF-8", R"({})",
       [](Json& d) { return set_agent_workspace(d, "c", std::filesystem::path("/w\xff")); },
       "error: path contains invalid UTF-8 characters"},
      {"root not an object", R"([])", [](Json& d) { return set_selected_agent(d, "c"); },
       "error: settings.json root must be a JSON object"},
      {"forget a profile",
       R"({"launcher":{"default_profile_id":"p","agents":{"a":{"profile_id":"p"},)"
       R"("b":{"profile_id":"p","workspace":"/w"},"c":{"profile_id":"P"},"d":{}}}})",
       [](Json& d) { return forget_profile(d, "p"); },
       R"({"launcher":{"agents":{"b":{"workspace":"/w"},"c":{"profile_id":"P"}}}})"},
      {"clear a removed workspace",
       R"({"launcher":{"agents":{"a":{"workspace":"/w/"},"b":{"workspace":"/w","profile_id":"p"},)"
       R"("c":{"workspace":"/v"}}}})",
       [](Json& d) { return forget_workspace(d, "/w"); },
       R"({"launcher":{"agents":{"b":{"profile_id":"p"},"c":{"workspace":"/v"}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.root, c.edit), c.result) << c.name;
}

// Reading gives up on the whole view at the first problem, so a change built on that result alone
// would wipe the other entries. These cases make sure that a change works entry by entry and
// carries over what it cannot read.
TEST(AgentStatePrefs, UnreadableEntriesSurviveWrites) {
  struct Case {
    const char* name;
    const char* root;
    std::function<std::expected<void, std::string>(Json&)> edit;
    const char* result;
  };
  // The integer profile_id makes the codex entry unreadable, its valid workspace shows that the
  // entry is kept in full and not only in part, and claude is a readable neighbour to edit.
  const char* kBadEntry =
      R"({"launcher":{"agents":{"codex":{"profile_id":5,"workspace":"/keep"},"claude":{"profile_id":"p"}}}})";
  // Kept and rewritten entries end up in one list in byte order, so claude comes before codex
  // although the input has them the other way round. A broken agents value survives a change of
  // another key but stops a change of an entry, since there is no map to put the entry into. A
  // broken scalar such as default_agent 7 is simply overwritten when that key is set.
  const Case cases[] = {
      {"other entry changed", kBadEntry,
       [](Json& d) { return set_agent_profile(d, "claude", "q"); },
       R"({"launcher":{"agents":{"claude":{"profile_id":"q"},"codex":{"profile_id":5,"workspace":"/keep"}}}})"},
      {"view key changed", kBadEntry, [](Json& d) { return set_selected_agent(d, "claude"); },
       R"({"launcher":{"agents":{"claude":{"profile_id":"p"},"codex":{"profile_id":5,"workspace":"/keep"}},)"
       R"("selected_agent":"claude"}})"},
      {"the bad entry itself", kBadEntry,
       [](Json& d) { return set_agent_profile(d, "codex", "x"); },
       "error: settings.json launcher agent 'codex' cannot be read: agents.codex: profile_id: "
       "invalid type: an integer, expected a string"},
      {"forget keeps it", kBadEntry, [](Json& d) { return forget_profile(d, "p"); },
       R"({"launcher":{"agents":{"codex":{"profile_id":5,"workspace":"/keep"}}}})"},
      {"agents not a map", R"({"launcher":{"agents":null,"default_agent":7}})",
       [](Json& d) { return set_selected_agent(d, "c"); },
       R"({"launcher":{"agents":null,"default_agent":7,"selected_agent":"c"}})"},
      {"agents not a map, entry edit", R"({"launcher":{"agents":"x"}})",
       [](Json& d) { return set_agent_workspace(d, "c", "/w"); },
       "error: settings.json launcher agents cannot be read: agents: invalid type: a string, "
       "expected a map"},
      {"bad scalar replaced when set", R"({"launcher":{"default_agent":7,"x":1}})",
       [](Json& d) { return set_default_agent(d, "b", std::nullopt); },
       R"({"launcher":{"default_agent":"b","x":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.root, c.edit), c.result) << c.name;
}

class AgentStatePrefsFiles : public config::testing::TempDataDirTest {};

// Returns the raw text, so a comparison also notices a change of spacing, which a comparison of
// parsed values would miss.
std::string settings_text(const std::filesystem::path& root) {
  return qb::testing::read_file(root / "settings.json");
}

TEST_F(AgentStatePrefsFiles, TransactionsWriteTheFileInPlace) {
  // No settings.json yet: the default document, then the launcher block.
  ASSERT_TRUE(set_selected_agent("codex").has_value());
  // The raw text is compared here to pin the file format: two spaces of indent, an empty list on
  // one line and no line break at the end.
  EXPECT_EQ(
      settings_text(root()),
      "{\n  \"workspaces\": [],\n  \"launcher\": {\n    \"selected_agent\": \"codex\"\n  }\n}");

  // Setting the same value again still normalises the view's keys; foreign keys keep order.
  write_settings(R"({"launcher": {"default_agent": null, "x": 1, "agents": {},
                     "selected_agent": "codex", "default_profile_id": "p1"}})");
  ASSERT_TRUE(set_selected_agent("codex").has_value());
  // The null default_agent is removed first and the last key, default_profile_id, takes its place;
  // then the empty agents is removed and selected_agent, now last, takes that one. Removing them
  // in the other order would put selected_agent first.
  EXPECT_EQ(json::to_compact(*config::read_settings_value()),
            R"({"launcher":{"default_profile_id":"p1","x":1,"selected_agent":"codex"}})");

  // "default_agent" is appended, then the removal of "default_profile_id" moves it into place.
  write_settings(
      R"({"launcher": {"selected_agent": "codex", "default_profile_id": "p1", "x": 1}})");
  ASSERT_TRUE(set_default_agent("claude", std::nullopt).has_value());
  EXPECT_EQ(json::to_compact(*config::read_settings_value()),
            R"({"launcher":{"selected_agent":"codex","default_agent":"claude","x":1}})");

  // A launcher that is a string is replaced; the reader's warning is logged.
  write_settings(R"({"launcher": "old", "z": 0})");
  {
    // The sink lives only in this block, so the warning found in it comes from this one change.
    log::CaptureSink logs;
    ASSERT_TRUE(set_agent_profile("claude", "work").has_value());
    EXPECT_TRUE(logs.contains("[launcher] settings.json launcher prefs parse error: "));
  }
  // launcher still comes before z because its value is replaced in place and not removed and added
  // again.
  EXPECT_EQ(json::to_compact(*config::read_settings_value()),
            R"({"launcher":{"agents":{"claude":{"profile_id":"work"}}},"z":0})");
  // Clearing the last member removes the entry, "agents" and the launcher block.
  ASSERT_TRUE(set_agent_profile("claude", std::nullopt).has_value());
  // gemini has no entry and the launcher block is already gone, so clearing its profile must
  // succeed without leaving an empty entry or block.
  ASSERT_TRUE(set_agent_profile("gemini", std::nullopt).has_value());
  EXPECT_EQ(json::to_compact(*config::read_settings_value()), R"({"z":0})");

  // A later read sees each change (nothing is cached).
  AgentExecutablePreference exe;
  exe.path = "/bin/codex";
  ASSERT_TRUE(set_agent_executable("codex", exe).has_value());
  EXPECT_EQ(load_agents_prefs().agents.at("codex").executable->path, "/bin/codex");
}

TEST_F(AgentStatePrefsFiles, LaunchArgsAreNormalisedAndBounded) {
  write_settings(R"({"launcher": {"agents": {"codex": {"profile_id": "p"}}}})");
  // The text before the failing calls is kept so that the test can show they did not even reformat
  // the file.
  const std::string before = settings_text(root());
  struct Case {
    AgentLaunchArgs args;
    const char* error;
  };
  // 65 arguments are one more than the limit. The NUL case needs the explicit length 3, since a
  // string built from the literal alone would end at the NUL and hold just "a".
  const Case failures[] = {
      {{std::vector<std::string>(65, "--x"), {}}, "terminal launch args cannot exceed 64 entries"},
      {{{}, {"--a", "b\nc"}}, "acp launch args cannot contain line breaks"},
      {{{"a\rb"}, {}}, "terminal launch args cannot contain line breaks"},
      {{{std::string("a\0b", 3)}, {}}, "terminal launch args cannot contain line breaks"},
  };
  for (const auto& c : failures) {
    auto r = set_agent_launch_args("codex", c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(settings_text(root()), before);

  // Blank entries do not count against the limit; ends are trimmed.
  std::vector<std::string> terminal(64, "--x");
  // This makes 67 arguments, 3 of them blank, so exactly 64 are left once the blank ones are
  // dropped.
  terminal.insert(terminal.end(), {"  ", "", "\t"});
  // The line feed stands at the end and is trimmed away before the check for line breaks; inside
  // the argument it would be refused.
  terminal[0] = "  --first\n";
  ASSERT_TRUE(set_agent_launch_args("codex", {terminal, {" "}}).has_value());
  // The arguments are copied because the loaded preferences are a temporary that ends with this
  // statement.
  const auto args = load_agents_prefs().agents.at("codex").launch_args;
  EXPECT_EQ(args.terminal.size(), 64u);
  EXPECT_EQ(args.terminal.front(), "--first");
  EXPECT_TRUE(args.acp.empty());
}

TEST_F(AgentStatePrefsFiles, WorkspaceRegistrationAndRemoval) {
  const auto ws = root() / "ws";
  std::filesystem::create_directories(ws);
  std::filesystem::create_directory_symlink(ws, root() / "link");
  // The folder is listed with a trailing slash, while the calls below pass it without one, so a
  // plain text comparison would add it twice.
  write_settings(fmt::format(R"({{"workspaces": ["{}/"]}})", ws.string()));

  // Already listed in another form: not added again.
  ASSERT_TRUE(set_agent_workspace_and_register("codex", ws).has_value());
  // This folder is never created: registration accepts a path that does not exist.
  ASSERT_TRUE(set_agent_workspace_and_register("claude", root() / "other").has_value());
  ASSERT_TRUE(set_agent_profile("gemini", "p").has_value());
  // This call does not register the path, so the link must not show up in "workspaces" and the
  // count below stays at 2.
  ASSERT_TRUE(set_agent_workspace("gemini", root() / "link").has_value());
  auto doc = *config::read_settings_value();
  EXPECT_EQ(doc["workspaces"].size(), 2u);
  EXPECT_EQ(doc["workspaces"][1], (root() / "other").string());

  // The removal clears every agent workspace that denotes the folder, also through a link.
  auto r = config::update_settings_json([&](Json& d) { return forget_workspace(d, ws); });
  ASSERT_TRUE(r.has_value()) << r.error();
  // codex had only the workspace and loses its entry, gemini named the folder through the link and
  // keeps just its profile, and claude points elsewhere and is untouched.
  EXPECT_EQ(
      json::to_compact((*config::read_settings_value())["launcher"]),
      fmt::format(R"({{"agents":{{"claude":{{"workspace":"{}"}},"gemini":{{"profile_id":"p"}}}}}})",
                  (root() / "other").string()));

  write_settings(R"({"workspaces": {}})");
  r = set_agent_workspace_and_register("codex", ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "settings.json workspaces must be an array");
  // The failed registration must also leave the agent's workspace unset, so the file keeps its
  // exact text.
  EXPECT_EQ(settings_text(root()), R"({"workspaces": {}})");
}

// Six threads change different entries of the same file. Each change reads, edits and writes the
// whole document, so without one lock around all three steps a thread could write back an older
// document and drop an entry another had just added.
TEST_F(AgentStatePrefsFiles, ConcurrentChangesAllLand) {
  const std::vector<std::string> agents = {"a", "b", "c", "d", "e", "f"};
  std::vector<std::thread> threads;
  for (const auto& id : agents) {
    threads.emplace_back([id] { EXPECT_TRUE(set_agent_profile(id, "p-" + id).has_value()); });
  }
  // The threads must end before the file is read, or a change still under way could be missed.
  for (auto& t : threads) t.join();
  const auto prefs = load_agents_prefs();
  // at() throws when an entry is missing, so a lost change fails the test.
  for (const auto& id : agents) EXPECT_EQ(prefs.agents.at(id).profile_id, "p-" + id);
}

}  // namespace
}  // namespace qb::agents::preferences
