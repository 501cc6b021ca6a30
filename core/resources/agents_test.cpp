/*
 * Checks the agent catalogs at two levels: the embedded data as shipped, and the reading rules on
 * small JSON texts built in place. The shipped-data tests pin ids, order and values, so a change
 * to either JSON file can need a matching change here. Inline documents that should read go
 * through read_agents or read_launch, which turn a failure into an exception, while the failure
 * tables call read_catalog directly to compare the error text. Pointer comparisons show which
 * element a lookup returned, not merely an equal one.
 */
#include "core/resources/agents.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/resources/catalog_read.h"

namespace qb::resources {
namespace {

using Strings = std::vector<std::string>;

// Throws on an unknown id, so a renamed or removed agent fails the test with its id in the message
// instead of dereferencing null.
const AgentDef& shipped(std::string_view id) {
  const AgentDef* agent = agent_def(id);
  if (agent == nullptr) throw std::runtime_error("no agent " + std::string(id));
  return *agent;
}

// Returns by value, so the caller must hold the vector in a local for as long as it uses pointers
// from find_agent_def or acp_agent_def.
std::vector<AgentDef> read_agents(const std::string& text) {
  auto agents = read_catalog<std::vector<AgentDef>>("agents.json", text);
  if (!agents) throw std::runtime_error(agents.error());
  return std::move(*agents);
}

AgentLaunchCatalog read_launch(const std::string& text) {
  auto catalog = read_catalog<AgentLaunchCatalog>("agent-launch.json", text);
  if (!catalog) throw std::runtime_error(catalog.error());
  return std::move(*catalog);
}

// The smallest entry that reads, with `extra` members appended.
std::string agent_entry(std::string_view id, std::string_view extra = "",
                        std::string_view acp = R"({"program": "x"})",
                        std::string_view pty = R"({"command": "x"})") {
  // The pieces are pasted in as raw JSON with no escaping. A non-empty `extra` must begin with a
  // comma because it lands between the pty object and the closing brace; `acp` and `pty` replace
  // their whole objects.
  return R"({"id": ")" + std::string(id) +
         R"(", "display_name": "X", "description": "d", "acp": )" + std::string(acp) +
         R"(, "pty": )" + std::string(pty) + std::string(extra) + "}";
}

TEST(ResourcesAgentCatalog, LoadsTheElevenAgentsInOrder) {
  Strings ids;
  for (const AgentDef& agent : agent_defs()) {
    ids.push_back(agent.id);
    // Comparing the flag with the id test checks both directions: qb-agent must have it set and
    // the other agents must not.
    EXPECT_EQ(agent.built_in, agent.id == "qb-agent") << agent.id;
    EXPECT_EQ(agent.requires_profile, agent.id == "qb-agent") << agent.id;
  }
  // Order is part of the expectation because find_agent_def returns the first match in catalog
  // order.
  EXPECT_EQ(ids, (Strings{"qb-agent", "claude", "claude-desktop", "codex", "codex-desktop", "pi",
                          "gemini", "opencode", "cursor", "kiro", "qwen-code"}));

  // The built-in agent: no aliases, an npm ACP side, and a global configuration holding only the
  // project skill folder, so it gets no MCP entry.
  const AgentDef& qb = shipped("qb-agent");
  EXPECT_TRUE(qb.aliases.empty());
  EXPECT_TRUE(qb.platforms.empty());
  EXPECT_EQ(qb.install->type, "npm");
  EXPECT_EQ(qb.acp.npm_package, "@quillbay/agent@0.1.2");
  EXPECT_EQ(qb.pty.command, "qb tui");
  // Stops the test here when the configuration is absent, since the lines below dereference it.
  ASSERT_TRUE(qb.global_config.has_value());
  EXPECT_EQ(qb.global_config->settings_path, "");
  EXPECT_EQ(qb.global_config->mcp_key, "");
  EXPECT_TRUE(qb.global_config->mcp_entry.is_null());
  // An absent optional is distinct from an empty string: skill_dir has no value at all, while
  // settings_path above reads as "".
  EXPECT_EQ(qb.global_config->skill_dir, std::nullopt);
  EXPECT_EQ(qb.global_config->project_skill_dir, ".agents/skills/quillbay");

  // Desktop apps: offered on two platforms, opened directly, nothing to run over ACP.
  for (std::string_view id : {"claude-desktop", "codex-desktop"}) {
    const AgentDef& app = shipped(id);
    EXPECT_TRUE(app.direct_only) << id;
    // The list holds platform names as plain strings, so "macos" can appear although the Platform
    // enum has no such value.
    EXPECT_EQ(app.platforms, (Strings{"macos", "windows"})) << id;
    EXPECT_EQ(app.acp.program, "") << id;
    EXPECT_TRUE(app.acp.args.empty() && !app.acp.npm_package) << id;
    // The condition is true if even one of the three is present, so all of them must be absent.
    EXPECT_FALSE(app.install || app.resume_template || app.global_config) << id;
  }

  const AgentDef& claude = shipped("claude");
  // The placeholders come out of the catalog unfilled; reading it substitutes nothing.
  EXPECT_EQ(claude.resume_template, "cd {cwd} && claude --resume {session_id}");
  EXPECT_EQ(claude.global_config->settings_path_legacy, ".claude/settings.json");
  // Every MCP entry takes the token from the agent's environment, in the agent's own syntax; the
  // address it names carries none.
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"claude",
       R"({"type":"http","url":"{mcp_url}","headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}})"},
      {"codex", R"({"url":"{mcp_url}","bearer_token_env_var":"QUILLBAY_MCP_TOKEN"})"},
      {"gemini",
       R"({"httpUrl":"{mcp_url}","headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}})"},
      {"cursor",
       R"({"url":"{mcp_url}","headers":{"Authorization":"Bearer ${env:QUILLBAY_MCP_TOKEN}"}})"},
      {"kiro", R"({"url":"{mcp_url}","headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}})"},
      {"qwen-code",
       R"({"httpUrl":"{mcp_url}","headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}})"},
  };
  // Comparing the serialised text pins the order of the members as well as their values, and shows
  // that {mcp_url} is still a placeholder at this stage.
  for (const auto& [id, entry] : entries)
    EXPECT_EQ(json::to_compact(shipped(id).global_config->mcp_entry), entry) << id;
  EXPECT_EQ(shipped("codex").global_config->settings_format, "toml");
  EXPECT_EQ(shipped("gemini").acp.args, Strings{"--experimental-acp"});
  EXPECT_EQ(shipped("kiro").resume_template, std::nullopt);
  for (std::string_view id : {"cursor", "kiro"}) {
    const AgentDef& cli = shipped(id);
    EXPECT_EQ(cli.install->type, "path");
    EXPECT_TRUE(cli.acp.install_cmd->starts_with("curl -fsSL https://")) << id;
    EXPECT_TRUE(cli.acp.install_cmd->ends_with("/install | bash")) << id;
    EXPECT_TRUE(cli.global_config->skill_filename.has_value()) << id;
  }
}

TEST(ResourcesAgentCatalog, LoadsTheLaunchEntries) {
  Strings ids;
  // The catalog is a std::map, so ids come out sorted rather than in file order: "cursor" precedes
  // "gemini" here, but follows it in the agent list. The built-in qb-agent has no entry, which the
  // launch lookup test relies on.
  for (const auto& [id, entry] : agent_launch_configs()) ids.push_back(id);
  EXPECT_EQ(ids, (Strings{"claude", "claude-desktop", "codex", "codex-desktop", "cursor", "gemini",
                          "kiro", "opencode", "pi", "qwen-code"}));

  const AgentLaunchConfig& claude = agent_launch_configs().at("claude");
  EXPECT_EQ(claude.command, "claude code --permission-mode acceptEdits");
  EXPECT_EQ(claude.env, (LaunchEnv{{"DISABLE_AUTOUPDATER", "1"}, {"DISABLE_UPDATES", "1"}}));
  // Guards the dereferences of resume that follow.
  ASSERT_TRUE(claude.resume.has_value());
  EXPECT_EQ(claude.resume->command, "claude");
  EXPECT_EQ(claude.resume->args,
            (Strings{"--resume", "{session_id}", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(agent_launch_configs().at("codex").args,
            (Strings{"-c", "check_for_update_on_startup=false"}));
  EXPECT_EQ(agent_launch_configs().at("gemini").env.at("NPM_CONFIG_UPDATE_NOTIFIER"), "false");
}

TEST(ResourcesAgentLookup, FindsByIdOrAliasAfterTrimmingAndLowerCasing) {
  struct Case {
    std::string_view name;
    const char* expected;  // null: no agent
  };
  const Case cases[] = {
      {"claude", "claude"},
      {"  CLAUDE  ", "claude"},
      {"\tclaude-code\n", "claude"},
      {"qwen", "qwen-code"},
      {"openai-codex", "codex"},
      {"chatgpt-app", "codex-desktop"},
      {"qb-agent", "qb-agent"},
      {"\xE2\x80\x83Gemini-CLI", "gemini"},  // EM SPACE is white space too
      {"\xE2\x84\xAAIRO", "kiro"},           // KELVIN SIGN lower-cases to k
      {"Claude Code", nullptr},
      {"claude_code", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  // Trimming touches only the ends, so "Claude Code" keeps its inner space and does not equal the
  // alias "claude-code"; an underscore is not folded to a hyphen either. Empty and blank names
  // both normalise to "", which no shipped id or alias equals.
  for (const Case& c : cases) {
    const AgentDef* found = find_agent_def(c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      // Ends the test on null before found->id is read.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->id, c.expected) << c.name;
    }
  }

  // Catalog order decides: an earlier agent's alias wins over a later agent's id.
  const std::vector<AgentDef> agents =
      read_agents("[" + agent_entry("a", R"(, "aliases": ["b"])") + "," + agent_entry("b") + "]");
  // " B " normalises to "b". The scan reaches the alias of agents[0] before it looks at agents[1],
  // whose id is "b", so the address must be that of the first element.
  EXPECT_EQ(find_agent_def(agents, " B "), &agents[0]);
}

TEST(ResourcesAgentLookup, ExactIdLookupsIgnoreCaseBlanksAndAliases) {
  // Equal addresses show that repeated calls return the same element of the shared catalog, not a
  // fresh copy.
  EXPECT_EQ(agent_def("claude"), &shipped("claude"));
  // Each value breaks exact matching in its own way: letter case, a leading blank, an alias
  // instead of an id, and an empty id.
  for (std::string_view id : {"Claude", " claude", "claude-code", ""}) {
    EXPECT_EQ(agent_def(id), nullptr) << id;
  }

  EXPECT_EQ(canonical_agent_id(" Gemini-CLI "), "gemini");
  // The message keeps the capital F: normalising serves the match, while the error quotes the name
  // with only its blanks trimmed.
  EXPECT_EQ(canonical_agent_id(" Foo "), std::unexpected(std::string("Unknown agent 'Foo'")));
}

TEST(ResourcesAgentLookup, AcpLookupRefusesAgentsWithoutAnAcpRuntime) {
  const std::string refused =
      " can only be opened directly from the local desktop app. It cannot run as an IM/channel "
      "agent because it does not expose an ACP runtime. Please choose an ACP-compatible agent "
      "such as Codex CLI.";
  for (const AgentDef& agent : agent_defs()) {
    // Covers the whole shipped catalog: an agent not marked direct_only must also have a non-blank
    // ACP program, or the success branch below fails.
    auto acp = acp_agent_def(agent.id);
    if (agent.direct_only) {
      EXPECT_EQ(acp, std::unexpected(agent.display_name + refused)) << agent.id;
    } else {
      EXPECT_EQ(acp, &agent) << agent.id;
    }
  }
  EXPECT_EQ(acp_agent_def("claude-desktop"), std::unexpected("Claude Desktop" + refused));
  EXPECT_EQ(acp_agent_def("claude-code"),
            std::unexpected(std::string("Unknown agent 'claude-code'")));
  // The id fails because its blanks are compared too, yet the message trims them, so the error can
  // name an id that does exist.
  EXPECT_EQ(acp_agent_def(" codex "), std::unexpected(std::string("Unknown agent 'codex'")));

  // A blank program refuses the agent even when it is not marked direct-only.
  const std::vector<AgentDef> agents =
      read_agents("[" + agent_entry("blank", "", R"({"program": " \t "})") + "]");
  // Inside the raw string, \t is a JSON escape, so the program read is a space, a tab and a space.
  // The "X" is the display name agent_entry gives to its entries.
  EXPECT_EQ(acp_agent_def(agents, "blank"), std::unexpected("X" + refused));
}

TEST(ResourcesAgentLookup, LaunchEntryIsFoundUnderTheCanonicalId) {
  // The alias is first resolved to "claude", and that id is the key used in the launch catalog,
  // which has no "claude-code" key.
  EXPECT_EQ(agent_launch_config("Claude-Code"), &agent_launch_configs().at("claude"));
  EXPECT_EQ(agent_launch_config(" QWEN "), &agent_launch_configs().at("qwen-code"));
  // Two different routes to null: qb-agent is a known agent without a launch entry, while "nobody"
  // matches no agent and its normalised name is not a key either.
  EXPECT_EQ(agent_launch_config("qb-agent"), nullptr);
  EXPECT_EQ(agent_launch_config("nobody"), nullptr);

  // An entry with only a command reads with everything else empty.
  const AgentLaunchConfig* kiro = agent_launch_config("kiro");
  // Must hold before the fields are read through the pointer.
  ASSERT_NE(kiro, nullptr);
  EXPECT_EQ(kiro->command, "kiro-cli");
  EXPECT_TRUE(kiro->args.empty() && kiro->env.empty() && kiro->platform_commands.empty() &&
              kiro->terminal_commands.empty() && kiro->platform_terminal_env.empty());
  EXPECT_FALSE(kiro->resume.has_value());
}

TEST(ResourcesAgentPlatform, PlatformEntriesOverrideTheBaseValue) {
  struct Case {
    std::string_view id;
    Platform platform;
    std::string_view pty_command;
  };
  const Case cases[] = {
      {"claude-desktop", Platform::Windows, "Start-Process Claude"},
      {"claude-desktop", Platform::Linux, "open -a Claude"},  // no "linux" entry: the base
      {"codex-desktop", Platform::Windows, "Start-Process Codex"},
      {"codex-desktop", Platform::Linux, "open -b com.openai.codex"},
      {"codex", Platform::Windows, "codex"},
  };
  for (const Case& c : cases) {
    // With a platform entry the command is that entry, otherwise the base command: claude-desktop
    // gives "Start-Process Claude" on Windows and "open -a Claude" on Linux.
    EXPECT_EQ(shipped(c.id).pty.command_for(c.platform), c.pty_command) << c.id;
  }
  // Holds for builds without _WIN32, where kBuildPlatform is Linux.
  EXPECT_EQ(platform_key(kBuildPlatform), "linux");

  const AgentLaunchConfig& app = agent_launch_configs().at("claude-desktop");
  EXPECT_EQ(*platform_entry(app.platform_commands, Platform::Windows), "Start-Process Claude");
  // platform_entry reports a missing key as null and does not fall back by itself; using the base
  // value is left to its caller.
  EXPECT_EQ(platform_entry(app.platform_commands, Platform::Linux), nullptr);

  // A "linux" entry is read like any other platform's.
  const std::vector<AgentDef> agents =
      read_agents("[" + agent_entry("x", "", R"({"program": "x"})", R"(
      {"command": "base", "platform_commands": {"linux": "lin", "windows": "win"}})") +
                  "]");
  // Both entries differ from "base", so returning the fallback by mistake would show up here.
  EXPECT_EQ(agents[0].pty.command_for(Platform::Linux), "lin");
  EXPECT_EQ(agents[0].pty.command_for(Platform::Windows), "win");
}

TEST(ResourcesCatalogReading, LenientWhereTheRulesAllow) {
  // Entry "a" mixes unknown members at two levels, nulls for optional fields and a repeated key
  // inside a table. Entry "b" gives mcp_entry as a plain string, where the shipped catalog has
  // objects.
  const std::vector<AgentDef> agents = read_agents(
      "[" +
      agent_entry(
          "a", R"(,
      "unknown": {"deep": [1, {"x": null}]}, "resume_template": null, "install": null,
      "global_config": null)",
          R"({"program": "p", "extra": true, "npm_package": null})",
          R"({"command": "c", "platform_commands": {"windows": "first", "windows": "second"}})") +
      "," + agent_entry("b", R"(, "global_config": {"mcp_entry": "{mcp_url}"})") + "]");
  const AgentDef& a = agents[0];
  // One check for four fields: an explicit null must read the same as leaving the key out.
  EXPECT_FALSE(a.resume_template || a.install || a.global_config || a.acp.npm_package);
  // In a keyed table a repeated key is accepted and the last value wins, unlike a repeated field
  // of a record, which is an error in the tests below.
  EXPECT_EQ(a.pty.platform_commands, (KeyedTable<std::string>{{"windows", "second"}}));
  EXPECT_EQ(agents[1].global_config->mcp_entry, json::Json("{mcp_url}"));

  const AgentLaunchCatalog launch = read_launch(R"({
      "x": {"command": "old"},
      "y": {"command": null, "resume": null, "other": 1,
            "env": {"NPM_CONFIG_UPDATE_NOTIFIER": "false", "NO_UPDATE_NOTIFIER": "1"},
            "platform_terminal_args": {"windows": {"wt": ["--resume", "{session_id}"]}}},
      "x": {"command": "new"}})");
  // The top level is a keyed table too, so the second "x" replaces the first entry.
  EXPECT_EQ(launch.at("x").command, "new");
  const AgentLaunchConfig& y = launch.at("y");
  EXPECT_FALSE(y.command || y.resume);
  Strings names;
  for (const auto& [name, value] : y.env) names.push_back(name);
  // Names are sorted, not kept in document order: they share the "N", then "O" sorts before "P",
  // so NO_UPDATE_NOTIFIER comes first although it was written second.
  EXPECT_EQ(names, (Strings{"NO_UPDATE_NOTIFIER", "NPM_CONFIG_UPDATE_NOTIFIER"}));
  // The outer key is the platform and the inner one the terminal; the argument "{session_id}" is
  // stored literally.
  EXPECT_EQ(y.platform_terminal_args.at("windows").at("wt"), (Strings{"--resume", "{session_id}"}));
}

TEST(ResourcesCatalogReading, BadDocumentsFailWithTheReadersError) {
  struct Case {
    std::string document;
    std::string error;
  };
  const std::string agents = "Failed to parse agents.json: ";
  const std::vector<Case> agent_cases = {
      {R"([{"id": "a", "display_name": "A", "acp": {"program": ""}, "pty": {"command": ""}}])",
       "missing field `description`"},
      {"[" + agent_entry("a", R"(, "id": "b")") + "]", "duplicate field `id`"},
      {"[" + agent_entry("a", R"(, "aliases": null)") + "]",
       "invalid type: null, expected a sequence"},
      {"[" + agent_entry("a", R"(, "aliases": ["x", 1])") + "]",
       "invalid type: integer `1`, expected a string"},
      {"[" + agent_entry("a", R"(, "direct_only": null)") + "]",
       "invalid type: null, expected a boolean"},
      {R"([{"id": "a", "display_name": "A", "description": "d", "acp": null, "pty": {}}])",
       "invalid type: null, expected struct AgentAcpConfig"},
      {"[" + agent_entry("a", R"(, "install": "npm")") + "]",
       R"(invalid type: string "npm", expected struct AgentInstallInfo)"},
      {"[" + agent_entry("a", R"(, "global_config": 3)") + "]",
       "invalid type: integer `3`, expected struct AgentGlobalConfig"},
      {"[" +
           agent_entry("a", "", R"({"program": ""})",
                       R"({"command": "c", "platform_commands": {"linux": 1}})") +
           "]",
       "invalid type: integer `1`, expected a string"},
      {"[7]", "invalid type: integer `7`, expected struct AgentDef"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[]\r\n x", "trailing characters at line 2 column 2"},
  };
  for (const Case& c : agent_cases) {
    auto read = read_catalog<std::vector<AgentDef>>("agents.json", c.document);
    // A document that reads by mistake yields "", which cannot equal the expected message, so
    // unexpected success fails as well and error() is never called on a value.
    EXPECT_EQ(read ? "" : read.error(), agents + c.error) << c.document;
  }

  const std::string launch = "Failed to parse agent-launch.json: ";
  // Null is refused for args and env, although command and resume accept it, and numbers or
  // booleans are not converted to environment strings. In the last case the comma is character 22
  // and the reported column, 23, is the closing brace after it.
  const std::vector<Case> launch_cases = {
      {R"({"a": {"args": null}})", "invalid type: null, expected a sequence"},
      {R"({"a": {"env": null}})", "invalid type: null, expected a map"},
      {R"({"a": {"env": {"CI": 1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"a": {"env": {"CI": true}}})", "invalid type: boolean `true`, expected a string"},
      {R"({"a": {"resume": "codex"}})",
       R"(invalid type: string "codex", expected struct AgentLaunchResumeConfig)"},
      {R"({"a": {"resume": {"args": [], "args": []}}})", "duplicate field `args`"},
      {R"({"a": 5})", "invalid type: integer `5`, expected struct AgentLaunchConfig"},
      {R"({"a": {"command": "x",}})", "trailing comma at line 1 column 23"},
  };
  for (const Case& c : launch_cases) {
    auto read = read_catalog<AgentLaunchCatalog>("agent-launch.json", c.document);
    // The document is printed on failure because the cases have no names of their own.
    EXPECT_EQ(read ? "" : read.error(), launch + c.error) << c.document;
  }
}

}  // namespace
}  // namespace qb::resources
