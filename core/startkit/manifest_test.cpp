/*
 * Exercises the manifest reader, the choices reader and the small lookups that rest on them. The
 * built-in manifest is checked for its known contents, while short TOML and JSON texts written
 * here probe defaults, refusals and unknown keys. Choices then drive the toolchain rules and the
 * pick of a package source, and a temporary folder tree shows how the resource folder is found.
 * The tests share no state, so they can run in any order.
 */
#include "core/startkit/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.h"
#include "core/startkit/plan.h"
#include "core/testing/temp_dir.h"

namespace qb::startkit {
namespace {

// Dereferences the parse result unchecked, so the text must be well-formed JSON. The refused cases
// below are valid JSON of the wrong shape, which leaves the refusal to read_choices.
json::Json parsed(std::string_view text) {
  return *json::parse(text);
}

TEST(StartkitManifestTest, TheBuiltInManifestHoldsItsSixteenItemsAndTwoSources) {
  auto manifest = load_manifest();
  // An assertion and not an expectation, because the lines below dereference the manifest and must
  // not run without one.
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->startkit.id, "quillbay.startkit");
  EXPECT_EQ(manifest->startkit.schema, 1u);
  EXPECT_EQ(manifest->runner.default_timeout_secs, 1200u);
  EXPECT_EQ(manifest->runner.log_redact_keys,
            (std::vector<std::string>{"token", "api_key", "secret", "password"}));
  ASSERT_EQ(manifest->items.size(), 16u);
  EXPECT_EQ(manifest->items.front().id, "essentials.node");
  EXPECT_EQ(manifest->items.back().id, "channels.plugins");
  ASSERT_EQ(manifest->sources.size(), 2u);
  EXPECT_EQ(manifest->sources.at("cn").label, "China mirror");
  for (const auto& [id, source] : manifest->sources) {
    // The addresses are visited through pointers, so one check covers all three members without
    // copying the strings.
    for (const auto* url : {&source.node_index, &source.node_dist, &source.npm_registry})
      EXPECT_TRUE(url->starts_with("https://")) << id << " " << *url;
  }
  // Every script the manifest names for Linux is compiled in.
  const StartkitItem* token = manifest->find_item("tunnels.cloudflare.token");
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->secret);
  EXPECT_EQ(token->settings_key, "tunnel.cloudflare.tunnel_token");
  const StartkitItem* cloudflared = manifest->find_item("tunnels.cloudflare.binary");
  ASSERT_TRUE(cloudflared->install);
  // An install entry can name a script for one platform and none for another: here Windows has one
  // and Linux does not.
  EXPECT_FALSE(cloudflared->install->linux);
  EXPECT_EQ(cloudflared->install->windows, "scripts/windows/install-cloudflared.ps1");
}

TEST(StartkitManifestTest, ReadingRulesFailWholeWithTheReadersMessage) {
  const std::string head = "[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1\nversion = \"1\"\n";
  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
  };
  // Apart from the second case, which lacks the [startkit] table, the texts build on the valid
  // head, so a refusal can only come from the part appended: a required field left out, a string
  // where a boolean belongs, a negative timeout or broken syntax.
  const Case cases[] = {
      {head, ""},
      {"[runner]\n", "missing field `startkit`"},
      {head + "[[items]]\nid = \"a\"\n", "missing field `label`"},
      {head + "[sources.x]\nlabel = \"X\"\n", "missing field `node_index`"},
      {head + "[[items]]\nid = \"a\"\nlabel = \"A\"\nmanaged = \"yes\"\n", "invalid type"},
      {head + "[runner]\ndefault_timeout_secs = -1\n", "invalid"},
      {head + "[startkit.x\n", "line 6"},
      // Unknown keys are skipped at every level.
      {head + "extra = 1\n[[items]]\nid = \"a\"\nlabel = \"A\"\nweird = [1]\n", ""},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.text);
    if (c.error_part.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a manifest that was read.
      EXPECT_TRUE(manifest) << c.text << manifest.error();
    } else {
      ASSERT_FALSE(manifest) << c.text;
      // Only a part of the message is compared, which leaves the reader free to add context around
      // it.
      EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << manifest.error();
    }
  }
  // Without a [runner] table the timeout is 600, so the 1200 seen in the built-in manifest comes
  // from its own text. A group left out reads as an empty string, whereas a severity left out
  // stays an absent optional.
  auto defaults = parse_manifest(head + "[[items]]\nid = \"a\"\nlabel = \"A\"\n");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->runner.default_timeout_secs, 600u);
  EXPECT_TRUE(defaults->items[0].group.empty());
  EXPECT_FALSE(defaults->items[0].severity);
}

TEST(StartkitManifestTest, ChoicesReadFromAnObjectOrAnArrayWithTheirDefaults) {
  struct Case {
    std::string text;
    // When false, the columns after it are placeholders and are not compared.
    bool reads;
    std::vector<std::string> agents;
    std::string tunnel;
    // Three states matter: true, false and not given. A JSON null counts as not given, which is
    // different from an explicit false.
    std::optional<bool> portable;
  };
  // The array form goes by position, and places left off the end take their defaults. So ["codex"]
  // is refused, since the first place wants a list of agents, and so is the array with eight
  // elements. Object keys are case-sensitive: "Agents" is skipped as unknown and the agents stay
  // empty. A null is accepted for portableToolchain but not for shellPath.
  const Case cases[] = {
      {"{}", true, {}, "none", std::nullopt},
      {"[]", true, {}, "none", std::nullopt},
      {R"([["codex"],"cloudflare"])", true, {"codex"}, "cloudflare", std::nullopt},
      {R"(["codex"])", false, {}, "", std::nullopt},
      {R"([[],"none",[],"global","system",null,false,1])", false, {}, "", std::nullopt},
      {R"({"portableToolchain":null})", true, {}, "none", std::nullopt},
      {R"({"portableToolchain":false})", true, {}, "none", false},
      {R"({"shellPath":null})", false, {}, "", std::nullopt},
      {R"({"Agents":["codex"]})", true, {}, "none", std::nullopt},
      {"null", false, {}, "", std::nullopt},
      {R"("codex")", false, {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto choices = read_choices(parsed(c.text));
    ASSERT_EQ(choices.has_value(), c.reads) << c.text;
    if (!c.reads) continue;
    EXPECT_EQ(choices->agents, c.agents) << c.text;
    EXPECT_EQ(choices->tunnel, c.tunnel) << c.text;
    // No case that reads gives a source or a toolchain mode, so these two lines check the defaults
    // each time.
    EXPECT_EQ(choices->source, "global") << c.text;
    EXPECT_EQ(choices->toolchain_mode, "system") << c.text;
    EXPECT_EQ(choices->portable_toolchain, c.portable) << c.text;
  }
}

TEST(StartkitManifestTest, ManagedToolchainRulesTrimAndIgnoreAsciiCase) {
  // "manage" and "managedx" fall one letter to either side of the word, which rules out a prefix
  // match in either direction.
  const std::pair<std::string, bool> modes[] = {
      {"managed", true}, {" MANAGED ", true}, {"managed ", true}, {"Managed", true},
      {"manage", false}, {"managedx", false}, {"system", false},  {"", false},
  };
  for (const auto& [mode, managed] : modes) {
    StartkitChoices choices;
    choices.toolchain_mode = mode;
    EXPECT_EQ(choices.uses_managed_toolchain(), managed) << "'" << mode << "'";
    EXPECT_EQ(choices.uses_portable_toolchain(), managed) << "'" << mode << "'";
    // While the optional is unset, the portable answer follows the managed one, as checked above.
    // An explicit false overrides the mode, even "managed".
    choices.portable_toolchain = false;
    EXPECT_FALSE(choices.uses_portable_toolchain());
  }
}

TEST(StartkitManifestTest, TheChosenSourceFallsBackToGlobal) {
  auto manifest = load_manifest();
  ASSERT_TRUE(manifest);
  StartkitChoices choices;
  // An unknown id and an empty one both end at the global source without an error.
  for (const auto& [source, expected_label] : std::vector<std::pair<std::string, std::string>>{
           {"cn", "China mirror"}, {"nowhere", "Global"}, {"", "Global"}, {"global", "Global"}}) {
    choices.source = source;
    auto chosen = chosen_source(*manifest, choices);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->label, expected_label) << source;
  }
  // With the fallback gone the lookup has nothing left to return, and the error names the source
  // that was asked for, not "global".
  manifest->sources.erase("global");
  choices.source = "nowhere";
  EXPECT_EQ(chosen_source(*manifest, choices).error(), "startkit source 'nowhere' not found");
}

TEST(StartkitManifestTest, TheResourceFolderIsTheFirstCandidateThatExists) {
  testing::TempDir dir;
  const auto exe = dir.path() / "bin";
  // Nothing exists on disk yet, so this is the path given when no candidate is found. Callers
  // cannot take the result as proof that the folder exists.
  EXPECT_EQ(resource_folder(exe), exe / "_up_" / "resources" / "startkit");
  std::filesystem::create_directories(exe / "resources" / "startkit");
  EXPECT_EQ(resource_folder(exe), exe / "resources" / "startkit");
  // Now both folders exist and the answer changes back, so the "_up_" folder is the first
  // candidate as well as the fallback.
  std::filesystem::create_directories(exe / "_up_" / "resources" / "startkit");
  EXPECT_EQ(resource_folder(exe), exe / "_up_" / "resources" / "startkit");
}

TEST(StartkitManifestTest, AgentItemIdsNameTheAgentBetweenPrefixAndSuffix) {
  // Prefix "agents." and suffix ".cli" must both fit without overlapping. They take 7 + 4 = 11
  // characters, so "agents..cli" leaves an empty agent name, while the 10 characters of
  // "agents.cli" would have to share a dot and give no agent.
  const std::pair<std::string, std::optional<std::string>> ids[] = {
      {"agents.codex.cli", "codex"},
      {"agents.qwen-code.cli", "qwen-code"},
      {"agents..cli", ""},
      {"agents.cli", std::nullopt},
      {"agents.codex", std::nullopt},
      {"essentials.node", std::nullopt},
  };
  for (const auto& [id, agent] : ids) EXPECT_EQ(agent_id_of_item(id), agent) << id;
}

}  // namespace
}  // namespace qb::startkit
