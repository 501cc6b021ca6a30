/*
 * Checks the catalog reader and its lookups, partly against the real embedded catalog and partly
 * against small TOML texts written in the tests. The embedded data is pinned by exact ids,
 * packages and command lines, so an edit to the catalog can require an edit here. The inline texts
 * cover what the reader ignores, what it fills in and what it rejects. The remaining tests set the
 * two package lookups and the agent definition fallback apart.
 */
#include "core/agents/detection/catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::agents::detection {
namespace {

using Opt = std::optional<std::string>;

// Pins the set of agents as well as their order, so adding or removing a catalog agent means
// updating the expected list.
TEST(AgentDetectionCatalog, LoadsTheEightAgentsInKeyOrderWithTheirSources) {
  auto catalog = load_source_catalog();
  ASSERT_TRUE(catalog) << catalog.error().chained();
  std::vector<std::string> ids;
  for (const auto& [id, spec] : catalog->agents) {
    ids.push_back(id);
    EXPECT_EQ(spec.version_arg, "--version") << id;
    for (const auto& [key, source] : spec.sources) {
      // Every embedded source must carry a label of its own, so source_label need not use its
      // built-in defaults for these entries.
      EXPECT_TRUE(source.label) << id << " " << key;
    }
  }
  // The ids were collected by walking a std::map, so this comparison covers both the membership
  // and the ascending key order that first_package depends on.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "kiro",
                                           "opencode", "pi", "qwen-code"}));
  std::vector<std::string> codex_sources;
  for (const auto& [key, source] : catalog->agents.at("codex").sources)
    codex_sources.push_back(key);
  EXPECT_EQ(codex_sources,
            (std::vector<std::string>{"bun_global", "homebrew_cask", "native", "npm_global"}));
  EXPECT_EQ(catalog->agents.at("cursor").program, "cursor-agent");
  EXPECT_EQ(catalog->agents.at("qwen-code").program, "qwen");
}

// source_package borrows for any source name, even one that does not exist, as long as some source
// of the agent has a package. The cursor and kiro agents have none to lend, and an unknown agent
// gives none.
TEST(AgentDetectionCatalog, PackageLookupBorrowsFromOtherSourcesOfTheAgent) {
  struct Case {
    const char* agent;
    const char* source;
    Opt package;
  };
  const Case cases[] = {
      {"codex", "npm_global", "@openai/codex"},
      {"codex", "native", "@openai/codex"},
      {"codex", "no_such_source", "@openai/codex"},
      {"claude", "homebrew_cask", "@anthropic-ai/claude-code"},
      {"qwen-code", "npm_global", "@qwen-code/qwen-code"},
      {"cursor", "native", std::nullopt},
      {"kiro", "npm_global", std::nullopt},
      {"nobody", "npm_global", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_package(c.agent, c.source), c.package) << c.agent << " " << c.source;
  }
  for (const char* agent : {"claude", "codex", "gemini", "opencode", "pi", "qwen-code"}) {
    EXPECT_TRUE(npm_global_package(agent)) << agent;
  }
  // "Codex" is refused because agent ids are compared with their case.
  for (const char* agent : {"cursor", "kiro", "nobody", "Codex"}) {
    EXPECT_FALSE(npm_global_package(agent)) << agent;
  }
}

// Covers each way to get no command: no entry for the platform, a source the agent does not have,
// an unknown agent, and an action that is not exactly "install" or "upgrade". Another source of
// the same agent never fills the gap, unlike in the package lookup.
TEST(AgentDetectionCatalog, CommandLookupPerActionAndPlatform) {
  struct Case {
    const char* agent;
    const char* source;
    const char* action;
    Platform platform;
    Opt command;
  };
  // One text serves both the Linux install and the Windows upgrade of the npm source.
  const Opt codex_npm = "npm install -g @openai/codex@latest";
  const Case cases[] = {
      {"codex", "npm_global", "upgrade", Platform::Windows, codex_npm},
      {"codex", "npm_global", "install", Platform::Linux, codex_npm},
      {"codex", "bun_global", "install", Platform::Windows, std::nullopt},
      {"codex", "bun_global", "upgrade", Platform::Linux, "bun add -g @openai/codex@latest"},
      {"kiro", "native", "upgrade", Platform::Windows, "kiro-cli"},
      {"kiro", "native", "install", Platform::Windows,
       "powershell -ExecutionPolicy ByPass -c \"irm 'https://cli.kiro.dev/install.ps1' | iex\""},
      {"claude", "native", "install", Platform::Linux,
       "curl -fsSL https://claude.ai/install.sh | bash"},
      {"cursor", "native", "upgrade", Platform::Linux,
       "curl https://cursor.com/install -fsS | bash"},
      {"codex", "homebrew_cask", "upgrade", Platform::Linux, std::nullopt},
      {"gemini", "homebrew_formula", "install", Platform::Linux, std::nullopt},
      {"gemini", "homebrew_formula", "upgrade", Platform::Windows, std::nullopt},
      {"cursor", "npm_global", "install", Platform::Linux, std::nullopt},
      {"codex", "npm_global", "Install", Platform::Linux, std::nullopt},
      {"codex", "npm_global", "remove", Platform::Linux, std::nullopt},
      {"nobody", "npm_global", "install", Platform::Linux, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_command(c.agent, c.source, c.action, c.platform), c.command)
        << c.agent << " " << c.source << " " << c.action << " " << platform_name(c.platform);
  }
}

TEST(AgentDetectionCatalog, ReadingRulesAndErrors) {
  // CR LF line ends; keys the records do not define are ignored.
  auto minimal = parse_source_catalog(
      "[agents.x]\r\nprogram = \"xx\"\r\nextra = 1\r\n[agents.x.sources.native.install]\r\n"
      "linux = \"get-x\"\r\nother = [1, 2]\r\n");
  ASSERT_TRUE(minimal) << minimal.error().chained();
  const AgentCommandSpec& x = minimal->agents.at("x");
  EXPECT_EQ(x.version_arg, "--version");
  // The braces follow member order: no label, no package, an install command with only its Linux
  // entry set, and an empty upgrade. The "native" source exists only because its install table was
  // named.
  EXPECT_EQ(x.sources.at("native"), (AgentSourceSpec{{}, {}, {{}, "get-x", {}}, {}}));

  // In order: the required program is missing, a key is repeated, a table is repeated, a label has
  // the wrong type, and an array is left open. The errors come from both reading stages, and all
  // must share one context and give a cause.
  for (const char* bad : {
           "[agents.x]\nversion_arg = \"-v\"\n",
           "[agents.x]\nprogram = \"a\"\nprogram = \"b\"\n",
           "[agents.x]\nprogram = \"a\"\n[agents.x]\nprogram = \"b\"\n",
           "[agents.x]\nprogram = \"a\"\n[agents.x.sources.s]\nlabel = 1\n",
           "agents = [\n",
       }) {
    auto catalog = parse_source_catalog(bad);
    ASSERT_FALSE(catalog) << bad;
    EXPECT_EQ(catalog.error().context, "parse agent-sources.toml") << bad;
    EXPECT_FALSE(catalog.error().cause.empty()) << bad;
  }
  const auto wrong_type = parse_source_catalog("[agents.x]\nprogram = 3\n");
  // The cause names the value found and the type wanted, and chained() puts it after the context,
  // while message() leaves it out.
  EXPECT_EQ(wrong_type.error().chained(),
            "parse agent-sources.toml: invalid type: integer `3`, expected a string");
  EXPECT_EQ(wrong_type.error().message(), "parse agent-sources.toml");
}

TEST(AgentDetectionCatalog, CommandSpecOfCatalogAgentsAndUnknownIds) {
  auto catalog = load_source_catalog();
  ASSERT_TRUE(catalog);
  auto codex = command_spec(*catalog, "codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, "codex");
  EXPECT_EQ(codex->sources.size(), 4u);

  // An agent definition without a catalog entry: the first word of its launch command.
  auto own = command_spec(*catalog, "qb-agent");
  ASSERT_TRUE(own) << own.error().chained();
  // The expected spec also shows what the fallback leaves at its defaults: the "--version"
  // argument and no sources.
  EXPECT_EQ(*own, (AgentCommandSpec{"qb", "--version", {}}));

  auto unknown = command_spec(*catalog, "no-such-agent");
  ASSERT_FALSE(unknown);
  // The cause is empty here, so chained() adds no ": " and gives the same text as message().
  EXPECT_EQ(unknown.error().chained(), "agent 'no-such-agent' not found");
  EXPECT_EQ(unknown.error().message(), "agent 'no-such-agent' not found");
  EXPECT_FALSE(command_spec(*catalog, "Codex")) << "ids match exactly";
}

// package_for borrows only for the npm-style names. For codex and "native" it gives none, where
// source_package gives "@openai/codex".
TEST(AgentDetectionCatalog, PackageForFollowsTheSourceThenTheNpmStyleFallback) {
  auto catalog = load_source_catalog();
  ASSERT_TRUE(catalog);
  const AgentCommandSpec& codex = catalog->agents.at("codex");
  // codex has no source called npm_managed, so this value can only come from the fallback.
  EXPECT_EQ(codex.package_for("npm_managed"), "@openai/codex");
  EXPECT_EQ(codex.package_for("npm_global"), "@openai/codex");
  EXPECT_EQ(codex.package_for("native"), std::nullopt);
  EXPECT_EQ(codex.package_for("path"), std::nullopt);
  // For cursor even the npm-style names give none, since the fallback finds no package in any of
  // its sources.
  for (const char* key : {"npm_global", "npm_managed", "native", "homebrew_cask"}) {
    EXPECT_EQ(catalog->agents.at("cursor").package_for(key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace qb::agents::detection
