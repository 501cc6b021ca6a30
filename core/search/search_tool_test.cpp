// The search tool's order of enabled sources, its discovery and command line, and a running
// runtime against a small fake tool in node: lines that are not answers, late answers, a tool
// that never gets ready and one that exits.

#include "core/search/search_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::search {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Each expected list differs from the order in which the sources are given, so the order can only
// come from enabled_providers itself.
TEST(EnabledProviders, KnownSourcesFirstThenTheRestByName) {
  // Indexing by name creates the entry, so a source given with false is present but disabled,
  // which is another case than a source that is absent.
  auto settings = [](std::vector<std::pair<std::string, bool>> sources) {
    config::SearchToolSettings s;
    for (auto& [name, enabled] : sources) s.sources[name].enabled = enabled;
    return s;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(enabled_providers(settings({{"zeta", true}, {"brave", true}, {"exa", true}})),
            (Names{"exa", "brave", "zeta"}));
  // "Exa" is not the known source "exa", because names are compared by case. It falls among the
  // rest, where it precedes "alpha" since 'E' (0x45) sorts before 'a' (0x61).
  EXPECT_EQ(enabled_providers(settings({{"brave", true},
                                        {"grok", true},
                                        {"tavily", true},
                                        {"exa", true},
                                        {"alpha", true},
                                        {"Exa", true}})),
            (Names{"exa", "tavily", "grok", "brave", "Exa", "alpha"}));
  EXPECT_EQ(enabled_providers(settings({{"exa", false}, {"b", false}, {"a", true}})), (Names{"a"}));
  EXPECT_TRUE(enabled_providers(settings({})).empty());
}

// A script's path moves into the arguments, ahead of "stdio", because node becomes the program.
// "/t/main.MJS" shows that the ending is compared by case, and "/t/main.json" that it must match
// as a whole, not merely begin with ".js".
TEST(SearchToolCommand, ScriptsRunUnderNodeAndEverythingElseDirectly) {
  struct Case {
    std::string path;
    std::string program;
    Args args;
  };
  const std::vector<Case> cases = {
      {"/t/main.mjs", "node", {"/t/main.mjs", "stdio"}},
      {"/t/main.js", "node", {"/t/main.js", "stdio"}},
      {"/t/main.cjs", "node", {"/t/main.cjs", "stdio"}},
      {"/t/main.MJS", "/t/main.MJS", {"stdio"}},
      {"/t/qb-search-tool", "/t/qb-search-tool", {"stdio"}},
      {"/t/main.json", "/t/main.json", {"stdio"}},
  };
  for (const auto& c : cases) {
    const auto got = search_tool_command(c.path);
    EXPECT_EQ(got.program, c.program) << c.path;
    EXPECT_EQ(got.args, c.args) << c.path;
  }
}

// Points the data folder at a temporary one, so that plugin lookup sees only what a test writes
// there. The tests then add or withdraw candidates and compare the path that is found.
class SearchToolDiscovery : public ::testing::Test {
 protected:
  // Empty content is enough, because discovery only asks whether a path exists and these tests
  // never run it.
  std::filesystem::path file(const std::string& name) {
    const auto path = dir_.path() / name;
    qb::testing::write_file(path, "");
    return path;
  }
  // Writes the plugin's manifest but not its entry, so that a test can have a plugin whose entry
  // is missing. Both arguments are pasted into the JSON unescaped and must hold no quotes or
  // backslashes.
  void plugin(const std::string& kind, const std::string& entry) {
    qb::testing::write_file(dir_.path() / "plugins" / "qb-search-tool" / "plugin.json",
                            R"({"id":"qb-search-tool","name":"Search","version":"1.0.0","kind":")" +
                                kind + R"(","runtime":"node","entry":")" + entry + R"("})");
  }
  // Undoes the node wrapping: for a script the found path is the first argument, otherwise it is
  // the program. Tests can so compare plain paths for both forms.
  std::optional<std::string> found(const config::SearchToolSettings& settings) {
    auto launch = find_search_tool(settings);
    if (!launch) return std::nullopt;
    return launch->program == "node" ? launch->args.at(0) : launch->program;
  }

  qb::testing::TempDir dir_{"search-discovery"};
  // Declared after dir_ because its initializer reads that folder's path; members are built in
  // declaration order.
  qb::testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", dir_.path().string()};
};

// Each step withdraws the candidate that won before. The configured file and the one from the
// environment both exist at first, so the first result shows rank and not mere existence.
TEST_F(SearchToolDiscovery, TheFirstPathThatExistsWins) {
  const auto configured = file("configured.mjs");
  const auto from_env = file("from-env");
  config::SearchToolSettings settings;
  settings.stdio_path = configured;
  env_.set("QB_SEARCH_TOOL_STDIO", from_env.string());
  EXPECT_EQ(found(settings), configured.string());

  settings.stdio_path = dir_.path() / "absent.mjs";
  EXPECT_EQ(found(settings), from_env.string());

  // The plugin's entry, once neither path names anything.
  env_.set("QB_SEARCH_TOOL_STDIO", (dir_.path() / "absent-too").string());
  plugin("search", "dist/main.mjs");
  const auto entry = dir_.path() / "plugins" / "qb-search-tool" / "dist" / "main.mjs";
  EXPECT_EQ(found(settings), std::nullopt) << "an entry that is not there is passed over";
  qb::testing::write_file(entry, "");
  EXPECT_EQ(found(settings), entry.string());

  // A plugin of another kind is no search tool, whatever its entry.
  plugin("channel", "dist/main.mjs");
  // The entry file still exists from the step before, so only the changed kind can account for
  // finding nothing.
  EXPECT_EQ(found(settings), std::nullopt);
}

// A fake tool: "initialize" answers unless the source "mute" is enabled; a search answers by its
// query: "noise" prints a line that is not JSON first, "empty" answers a null result, "exit" ends
// the process, "slow" is only answered just before the next search's own answer, anything else at
// once with its query.
constexpr std::string_view kFakeTool = R"(
import { createInterface } from "node:readline";
let late = null;
const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
const answer = (id, query) =>
  send({ id, result: { provider: "exa", query, results: [], citations: [] } });
createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.method === "initialize") {
    if (!m.params.sources?.mute?.enabled) send({ id: m.id, result: {} });
    return;
  }
  const query = m.params.query;
  if (query === "exit") process.exit(0);
  if (query === "slow") { late = m.id; return; }
  if (late !== null) { answer(late, "slow"); late = null; }
  if (query === "empty") return send({ id: m.id, result: null });
  if (query === "noise") process.stdout.write("searching exa...\n");
  answer(m.id, query);
});
)";

// Runs the fake tool as a real process, so node must be installed. One rt::Runtime serves all
// block_on calls of a test, which lets a tool started in one call answer searches in later ones.
class SearchToolRuntimeTest : public ::testing::Test {
 protected:
  // The ".mjs" ending matters twice: it makes the command run under node, and it makes node load
  // the text as an ES module, which its import line needs. Setting stdio_path puts this tool ahead
  // of the other places searched.
  config::SearchToolSettings settings(const std::string& source = "exa") {
    const auto tool = dir_.path() / "tool.mjs";
    qb::testing::write_file(tool, kFakeTool);
    config::SearchToolSettings s;
    s.stdio_path = tool;
    s.sources[source].enabled = true;
    return s;
  }
  // Reduces an answer to its query. The fake tool echoes the query it is answering, so this value
  // tells which search an answer belongs to.
  std::expected<std::string, std::string> search(const SearchToolRuntime& runtime,
                                                 const std::string& query) {
    WebSearchRequest request;
    request.query = query;
    auto answer = runtime_.block_on(runtime.search(request));
    if (!answer) return std::unexpected(answer.error());
    return answer->query;
  }

  qb::testing::TempDir dir_{"search-runtime"};
  qb::testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", dir_.path().string()};
  rt::Runtime runtime_;
  SearchToolLimits limits_{.ready = 5s, .request = 1s, .stop_grace = 1s};
};

// The searches share one process and their order matters. "slow" leaves its id pending in the tool
// and times out after 1s; "after" then makes the tool print the answer to "slow" first. Were
// answers matched by position instead of id, "after" would get "slow" back.
TEST_F(SearchToolRuntimeTest, AnswersReachTheirOwnSearchesOnly) {
  auto runtime = runtime_.block_on(start_search_tool(settings(), limits_));
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(search(*runtime, "noise"), "noise") << "a line that is not JSON is skipped";
  EXPECT_EQ(search(*runtime, "slow"),
            std::unexpected(std::string("search provider request timed out")));
  // The late answer to "slow" comes first and is no answer to this search.
  EXPECT_EQ(search(*runtime, "after"), "after");
  // The id matches but the null result reads as absent, which is an error and not an empty
  // response. The next search shows that the runtime stays usable afterwards.
  EXPECT_EQ(search(*runtime, "empty"),
            std::unexpected(std::string("search provider response missing result")));
  EXPECT_EQ(search(*runtime, "again"), "again");
  // The process ends without answering. The error text differs from the timeout's, so it also
  // shows that the wait ended because the tool did. No search that needs the tool can follow.
  EXPECT_EQ(search(*runtime, "exit"),
            std::unexpected(std::string("search provider dropped the response")));
  // The process has already exited by itself here. The call gets a copy of the runtime, but copies
  // share their state, so the test's own runtime reports the stop too.
  runtime_.block_on(stop_search_tool(*runtime));
  EXPECT_EQ(search(*runtime, "q"),
            std::unexpected(std::string("search provider runtime is not running")));
}

// Enabling "mute" serves two ends: it gives the start its enabled source, and it makes the tool
// leave "initialize" unanswered. Both limits are shortened, since the ready time runs out in full
// and the process is then stopped.
TEST_F(SearchToolRuntimeTest, AToolThatNeverGetsReadyGivesNoRuntime) {
  limits_.ready = 300ms;
  limits_.stop_grace = 300ms;
  EXPECT_FALSE(runtime_.block_on(start_search_tool(settings("mute"), limits_)).has_value());
}

}  // namespace
}  // namespace qb::search
