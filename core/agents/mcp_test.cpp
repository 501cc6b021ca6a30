/*
 * Checks how the "quillbay" server entry is written into and removed from the agents' MCP config
 * files. The install tests work in the fixture's workspace folder, the removal tests in its home
 * folder, and both compare the files on disk afterwards, often byte for byte. Between them they
 * pin down that foreign content, file modes and symbolic links survive, and that a refused file
 * stays as it was. Errors are compared by their exact text in several tests, so rewording a
 * message in the code under test breaks them.
 */
#include "core/agents/mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/agents/project_test_support.h"
#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::agents::mcp {
namespace {

namespace fs = std::filesystem;

// The quote inside the token forces escaping in both JSON and TOML, and the fragment "s3cr" before
// it is plain enough to search for in error texts and rewritten files.
constexpr std::string_view kUrl = "http://127.0.0.1:4312/qb/mcp?token=s3cr\"et";

using qb::testing::mode_of;
using qb::testing::read_file;
using qb::testing::write_file;

using AgentMcp = testing::ProjectFilesTest;

TEST_F(AgentMcp, ClaudeEntryInMcpJsonKeepsOtherMembersInOrder) {
  ASSERT_TRUE(install_mcp_config("claude", ws_, kUrl));
  // The expected URL goes through the JSON writer so that its quote appears as \" just as it must
  // in the file.
  const std::string escaped_url = json::to_compact(json::Json(std::string(kUrl)));
  EXPECT_EQ(read_file(ws_ / ".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"quillbay\": {\n      \"type\": \"http\",\n      "
            "\"url\": " +
                escaped_url +
                ",\n      \"headers\": {\n        \"Authorization\": \"Bearer "
                "${QUILLBAY_MCP_TOKEN}\"\n      }\n    }\n  }\n}");

  // The old entry sits between two others and "z" comes before "a", so sorted keys, or an entry
  // removed and appended again, would show up in the comparison. The "old" member must vanish
  // because the entry is replaced as a whole, not merged.
  write_file(
      ws_ / ".mcp.json",
      R"({"z": 1, "mcpServers": {"other": {"url": "x"}, "quillbay": {"old": true}, "last": {}}, "a": 2})");
  ASSERT_TRUE(install_mcp_config("claude", ws_, "http://new"));
  const json::Json written = json::Json::parse(read_file(ws_ / ".mcp.json"));
  EXPECT_EQ(json::to_compact(written),
            R"({"z":1,"mcpServers":{"other":{"url":"x"},"quillbay":{"type":"http",)"
            R"("url":"http://new","headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}},)"
            R"("last":{}},"a":2})");

  // Gemini writes its settings path; aliases and agents without an MCP key write nothing.
  ASSERT_TRUE(install_mcp_config("gemini", ws_, "http://g"));
  EXPECT_EQ(json::to_compact(json::Json::parse(read_file(ws_ / ".gemini/settings.json"))),
            R"({"mcpServers":{"quillbay":{"httpUrl":"http://g",)"
            R"("headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}}}})");
  // These ids report success without doing anything. The folder "none" does not exist beforehand,
  // so its absence afterwards shows that no file or parent folder was created.
  for (std::string_view id : {"claude-code", "qb-agent", "pi", "unknown"})
    EXPECT_TRUE(install_mcp_config(id, root() / "none", "http://x")) << id;
  EXPECT_FALSE(fs::exists(root() / "none"));
}

TEST_F(AgentMcp, MalformedFilesAreRefusedAndLeftAsTheyWere) {
  struct Case {
    std::string agent, file, text, error;
  };
  const std::string mcp = (ws_ / ".mcp.json").string();
  const std::string codex = (ws_ / ".codex/config.toml").string();
  // An empty file is a parse error here, not an empty object. For Codex, an inline table and an
  // array of tables are refused just like the number 3, since only a regular table counts as one.
  const Case cases[] = {
      {"claude", ".mcp.json", "", "Parse JSON " + mcp},
      {"claude", ".mcp.json", "[1]", mcp + " root is not a JSON object"},
      {"claude", ".mcp.json", R"({"mcpServers": "x"})", "mcpServers is not an object in " + mcp},
      {"codex", ".codex/config.toml", "mcp_servers = { other = { url = \"x\" } }\n",
       "mcp_servers is not a table in " + codex},
      {"codex", ".codex/config.toml", "[[mcp_servers]]\nurl = \"x\"\n",
       "mcp_servers is not a table in " + codex},
      {"codex", ".codex/config.toml", "mcp_servers = 3\n",
       "mcp_servers is not a table in " + codex},
      {"codex", ".codex/config.toml", "a = \n", "Parse TOML " + codex},
  };
  for (const Case& c : cases) {
    write_file(ws_ / c.file, c.text);
    // The URL with the token is passed in on purpose, so that a message quoting its input would be
    // caught by the search for "s3cr" below.
    auto result = install_mcp_config(c.agent, ws_, kUrl);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().chained().find("s3cr"), std::string::npos);
    // A byte comparison also catches a file that was reformatted before the refusal.
    EXPECT_EQ(read_file(ws_ / c.file), c.text);
  }
}

TEST_F(AgentMcp, CodexTableKeepsCommentsAndLayout) {
  const std::string before =
      "# my codex settings\n"
      "model = \"o3\"   # keep this\n"
      "\n"
      "[mcp_servers.other]\n"
      "# the other server\n"
      "command = \"other\"\n"
      "\n";
  // The single quotes around mini, like the trailing comment and blank lines above, would be lost
  // if the document were parsed and printed again.
  const std::string after =
      "[profiles.fast]\n"
      "model = 'mini'\n";
  write_file(ws_ / ".codex/config.toml", before + after);
  ::chmod((ws_ / ".codex/config.toml").c_str(), 0640);
  ASSERT_TRUE(install_mcp_config("codex", ws_, kUrl));
  // The second install must replace the first entry. If it were added beside the first, the old
  // token would still be found and the table would be defined twice, which TOML forbids.
  ASSERT_TRUE(install_mcp_config("codex", ws_, "http://127.0.0.1:1/qb/mcp?token=t2"));
  const std::string text = read_file(ws_ / ".codex/config.toml");
  // The new table may only come after the existing text, which stays unchanged as a prefix.
  EXPECT_TRUE(text.starts_with(before + after)) << text;
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  // The user's file keeps its mode.
  EXPECT_EQ(mode_of(ws_ / ".codex/config.toml"), 0640u);

  const toml::table parsed = toml::parse(text);
  EXPECT_EQ(parsed["mcp_servers"]["quillbay"]["url"].value<std::string>(),
            "http://127.0.0.1:1/qb/mcp?token=t2");
  EXPECT_EQ(parsed["mcp_servers"]["other"]["command"].value<std::string>(), "other");
  EXPECT_EQ(parsed["profiles"]["fast"]["model"].value<std::string>(), "mini");
  EXPECT_EQ(parsed["mcp_servers"]["quillbay"]["bearer_token_env_var"].value<std::string>(),
            "QUILLBAY_MCP_TOKEN");
  // Exactly two keys, url and bearer_token_env_var, so nothing from the first install lingers.
  EXPECT_EQ(parsed["mcp_servers"]["quillbay"].as_table()->size(), 2u);
}

TEST_F(AgentMcp, LinkedTargetsAreRefused) {
  const fs::path outside = root() / "outside";
  write_file(outside / "config.toml", "x = 1\n");
  write_file(outside / "real.json", "{}");
  // Codex meets a linked parent folder while Claude meets a linked file, so both kinds of link are
  // covered.
  fs::create_directory_symlink(outside, ws_ / ".codex");
  fs::create_symlink(outside / "real.json", ws_ / ".mcp.json");

  for (std::string_view agent : {"claude", "codex"}) {
    auto result = install_mcp_config(agent, ws_, kUrl);
    ASSERT_FALSE(result) << agent;
    EXPECT_NE(result.error().message().find("symbolic link"), std::string::npos);
  }
  // The files behind the links must be untouched too, which rules out a write that happened before
  // the refusal.
  EXPECT_EQ(read_file(outside / "config.toml"), "x = 1\n");
  EXPECT_EQ(read_file(outside / "real.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(ws_ / ".mcp.json"));
}

TEST_F(AgentMcp, GlobalRemovalDropsManagedEntriesOnly) {
  // There is nothing managed in this file, and its spacing differs from the writer's layout, so
  // equality later proves that it was not rewritten at all.
  const std::string untouched = R"({"mcpServers": {"mine": {"url": "x"}}, "k": 1})";
  write_file(home_ / ".gemini/settings.json", untouched);
  // An entry counts as managed by its name, by the "metadata" text or by a "managed" flag that is
  // the boolean true. The text "yes" does not count, so "notflag" stays.
  write_file(
      home_ / ".claude.json",
      R"({"mcpServers": {"quillbay": {}, "keep": {}, "meta": {"metadata": "quillbay"},)"
      R"( "flag": {"_quillbay": {"managed": true}}, "notflag": {"_quillbay": {"managed": "yes"}},)"
      R"( "last": {}}})");
  ::chmod((home_ / ".claude.json").c_str(), 0640);
  write_file(home_ / ".claude/settings.json", R"({"mcpServers": {"quillbay": {"url": "old"}}})");
  write_file(
      home_ / ".codex/config.toml",
      "# mine\n\n[mcp_servers.quillbay]\nurl = \"old\"\n\n[mcp_servers.keep]\nurl = \"k\"\n");

  ASSERT_TRUE(uninstall_legacy_integrations(true, false));
  EXPECT_EQ(read_file(home_ / ".gemini/settings.json"), untouched);
  // The order shows that a removal moves the last entry into the gap. Taking out "quillbay" puts
  // "last" first, taking out "meta" brings "notflag" into its place, and "flag" is then the last
  // one and simply drops off.
  EXPECT_EQ(json::to_compact(json::Json::parse(read_file(home_ / ".claude.json"))),
            R"({"mcpServers":{"last":{},"keep":{},"notflag":{"_quillbay":{"managed":"yes"}}}})");
  EXPECT_EQ(mode_of(home_ / ".claude.json"), 0640u);
  // Emptied "mcpServers" objects are kept rather than removed.
  EXPECT_EQ(read_file(home_ / ".claude/settings.json"), "{\n  \"mcpServers\": {}\n}");
  const std::string codex = read_file(home_ / ".codex/config.toml");
  EXPECT_EQ(codex.find("quillbay"), std::string::npos) << codex;
  EXPECT_NE(codex.find("# mine\n"), std::string::npos);
  EXPECT_NE(codex.find("[mcp_servers.keep]\nurl = \"k\"\n"), std::string::npos);
  // Removal must not create config folders for agents that have none.
  EXPECT_FALSE(fs::exists(home_ / ".cursor"));

  // A first file that does not parse leaves the legacy file alone.
  write_file(home_ / ".claude.json", "{");
  write_file(home_ / ".claude/settings.json", R"({"mcpServers": {"quillbay": {}}})");
  auto broken = remove_global_mcp_config("claude");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Parse JSON " + (home_ / ".claude.json").string());
  EXPECT_EQ(read_file(home_ / ".claude/settings.json"), R"({"mcpServers": {"quillbay": {}}})");
}

TEST_F(AgentMcp, GlobalFilesBehindLinksChangeWhereTheLinksPoint) {
  // Dotfile managers keep the real files elsewhere and link them into the home folder.
  const fs::path dotfiles = root() / "dotfiles";
  write_file(dotfiles / "claude.json",
             R"({"mcpServers": {"quillbay": {"url": "stale"}, "keep": {}}, "k": 1})");
  write_file(dotfiles / "codex.toml",
             "[mcp_servers.quillbay]\nurl = \"stale\"\n\n[other]\nx = 1\n");
  ::chmod((dotfiles / "claude.json").c_str(), 0640);
  fs::create_directories(home_ / ".codex");
  // This link is relative and resolves against the home folder, while the next one is absolute, so
  // both forms are followed.
  fs::create_symlink("../dotfiles/claude.json", home_ / ".claude.json");
  fs::create_symlink(dotfiles / "codex.toml", home_ / ".codex/config.toml");

  ASSERT_TRUE(remove_global_mcp_config("claude"));
  ASSERT_TRUE(remove_global_mcp_config("codex"));
  // Replacing the path by renaming a new file over it would turn the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(home_ / ".claude.json"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".codex/config.toml"));
  EXPECT_EQ(json::to_compact(json::Json::parse(read_file(dotfiles / "claude.json"))),
            R"({"mcpServers":{"keep":{}},"k":1})");
  EXPECT_EQ(mode_of(dotfiles / "claude.json"), 0640u);
  EXPECT_EQ(read_file(dotfiles / "codex.toml").find("quillbay"), std::string::npos)
      << read_file(dotfiles / "codex.toml");
  EXPECT_NE(read_file(dotfiles / "codex.toml").find("[other]\nx = 1\n"), std::string::npos);
}

TEST_F(AgentMcp, CleanUpWithoutHomeListsEveryAgent) {
  // "/tmp" is no home folder; an empty HOME falls back to the password database instead.
  env_.set("HOME", "/tmp");
  env_.set("USERPROFILE", std::nullopt);
  auto result = uninstall_legacy_integrations(true, false);
  ASSERT_FALSE(result);
  const std::string& text = result.error().message();
  EXPECT_TRUE(text.starts_with("qb-agent legacy MCP: Cannot determine home directory\nclaude "));
  EXPECT_TRUE(text.ends_with("\nqwen-code legacy MCP: Cannot determine home directory"));
  // Ten line breaks separate eleven messages, so a failure for one agent does not stop the others
  // from being tried and reported.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

}  // namespace
}  // namespace qb::agents::mcp
