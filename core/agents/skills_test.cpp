/*
 * Checks the assembled skill texts, the choice of root folder, installation into a workspace and
 * removal from the home directory. The text tests need no files; the others work on real folders
 * through a fixture that supplies the workspace `ws_`, the home `home_` and the environment
 * `env_`. Several tests build on state left by their earlier steps, so the order of the blocks
 * matters. Expected contents come from skills_for_agent, so the file tests cover placement while
 * the first test covers wording.
 */
#include "core/agents/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/agents/project_test_support.h"
#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/testing/files.h"

namespace qb::agents::skills {
namespace {

namespace fs = std::filesystem;

// Puts a read failure into the returned text, so a failed comparison shows the reason instead of
// ending the test.
std::string read(const fs::path& path) {
  auto text = read_text_file(path);
  return text ? *text : "<" + text.error().chained() + ">";
}
using AgentSkills = testing::ProjectFilesTest;

TEST(AgentSkillsTexts, DocumentsAreCrLfWithExactFrontMatter) {
  // "pi" has no set of its own and so exercises the default texts.
  for (std::string_view agent :
       {"claude", "codex", "gemini", "qwen-code", "kiro", "cursor", "pi"}) {
    for (const Skill& skill : skills_for_agent(agent)) {
      const std::string text(skill.text);
      ASSERT_TRUE(text.starts_with("---\r\n")) << agent << "/" << skill.name;
      ASSERT_TRUE(text.ends_with("\r\n"));
      // Looking at at - 1 is in range because the text was just shown to start with "---\r\n",
      // which puts the first LF at index 4.
      for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r') << agent << "/" << skill.name;
      // A leftover "{{" would mean a placeholder that document() does not replace.
      EXPECT_EQ(text.find("{{"), std::string::npos) << agent << "/" << skill.name;
      // Closing fence, one empty line, then a body that opens with a heading.
      EXPECT_NE(text.find("\r\n---\r\n\r\n# "), std::string::npos);
    }
  }
  // Three default skills plus agent-collaboration.
  EXPECT_EQ(skills_for_agent("codex").size(), 4u);
  EXPECT_EQ(skills_for_agent("gemini").size(), 3u);
  EXPECT_EQ(skills_for_agent("claude").back().name, "agent-collaboration");

  // Index 2 is the preview in each set. The front matter is compared up to its closing fence, so
  // an added or reordered field fails here.
  const std::string cursor_preview(skills_for_agent("cursor")[2].text);
  EXPECT_TRUE(cursor_preview.starts_with(
      "---\r\ndescription: Start a Quillbay Preview for either a running local web server or a "
      "Markdown file. Use after starting a dev server, after creating or updating Markdown, or "
      "when the user asks to preview a browsable artifact.\r\nalwaysApply: false\r\n---\r\n"));
  EXPECT_NE(cursor_preview.find("agent_kind: cursor"), std::string::npos);
  // Index 3 exists only in sets with agent-collaboration. The backslashes searched for below are
  // part of the document, where they escape quotes inside a quoted value.
  const std::string codex_collab(skills_for_agent("codex")[3].text);
  EXPECT_NE(codex_collab.find("description: \"Codex only: initialize and wait for Quillbay Codex "
                              "subagents in a multi-agent coding turn. Use when the user's "
                              "message starts with \\\"subagent=\\\", especially "
                              "\\\"subagent=parallel\\\".\"\r\n"),
            std::string::npos);
  const std::string claude_collab(skills_for_agent("claude")[3].text);
  EXPECT_NE(claude_collab.find("even when the host is Claude Code."), std::string::npos);
  // Codex gets the default rule sentence, so Claude's longer wording must not show up in it.
  EXPECT_EQ(codex_collab.find("even when the host"), std::string::npos);
  // Codex copies the default set, so its preview keeps the generic placeholder instead of "codex".
  EXPECT_NE(std::string(skills_for_agent("codex")[2].text)
                .find("agent_kind: <current Quillbay agent ID>"),
            std::string::npos);
}

TEST(AgentSkillsTexts, SkillsRoot) {
  EXPECT_EQ(skills_root("/w", ".claude/skills/quillbay", false), fs::path("/w/.claude/skills"));
  EXPECT_EQ(skills_root("/w", ".cursor/rules", true), fs::path("/w/.cursor/rules"));
}

TEST_F(AgentSkills, InstallWritesEachAgentsFilesAndRemovesRetiredOnes) {
  struct Case {
    std::string agent;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"claude",
       {".claude/skills/quillbay/SKILL.md", ".claude/skills/qb-session/SKILL.md",
        ".claude/skills/qb-preview/SKILL.md", ".claude/skills/agent-collaboration/SKILL.md"}},
      {"codex",
       {".agents/skills/quillbay/SKILL.md", ".agents/skills/qb-session/SKILL.md",
        ".agents/skills/qb-preview/SKILL.md", ".agents/skills/agent-collaboration/SKILL.md"}},
      {"cursor",
       {".cursor/rules/quillbay.mdc", ".cursor/rules/qb-session.mdc",
        ".cursor/rules/qb-preview.mdc"}},
      {"kiro",
       {".kiro/steering/quillbay.md", ".kiro/steering/qb-session.md",
        ".kiro/steering/qb-preview.md"}},
  };
  // Retired copies: codex's own skill folder too; one folder keeps a user's file.
  qb::testing::write_file(ws_ / ".codex/skills/qb-md-preview/SKILL.md", "old");
  // The retired file goes, but notes.txt keeps its folder from being empty and so from being
  // removed.
  qb::testing::write_file(ws_ / ".agents/skills/qb-md-preview/SKILL.md", "old");
  qb::testing::write_file(ws_ / ".agents/skills/qb-md-preview/notes.txt", "mine");
  qb::testing::write_file(ws_ / ".cursor/rules/qb-md-preview.mdc", "old");
  // A neighbour in a shared file-style folder, which cleaning up must not touch.
  qb::testing::write_file(ws_ / ".cursor/rules/mine.mdc", "user rule");

  for (const Case& c : cases) {
    ASSERT_TRUE(install_skills(c.agent, ws_)) << c.agent;
    const auto skills = skills_for_agent(c.agent);
    // Fatal on purpose: the loop below indexes both lists with the same i.
    ASSERT_EQ(skills.size(), c.files.size());
    for (std::size_t i = 0; i < skills.size(); ++i)
      EXPECT_EQ(read(ws_ / c.files[i]), skills[i].text) << c.files[i];
  }
  // Nothing else was in this folder, so it disappears together with its file.
  EXPECT_FALSE(fs::exists(ws_ / ".codex/skills/qb-md-preview"));
  // The secondary root is only cleaned; new skills go to the first one.
  EXPECT_FALSE(fs::exists(ws_ / ".codex/skills/quillbay"));
  EXPECT_FALSE(fs::exists(ws_ / ".agents/skills/qb-md-preview/SKILL.md"));
  EXPECT_TRUE(fs::exists(ws_ / ".agents/skills/qb-md-preview/notes.txt"));
  EXPECT_FALSE(fs::exists(ws_ / ".cursor/rules/qb-md-preview.mdc"));
  EXPECT_EQ(read(ws_ / ".cursor/rules/mine.mdc"), "user rule");

  // qb-agent shares codex's root and texts; a user's edit is overwritten.
  qb::testing::write_file(ws_ / ".agents/skills/quillbay/SKILL.md", "edited");
  // qb-agent falls back to the default set, and codex's first skill is a copy from that set, so
  // the texts must match.
  ASSERT_TRUE(install_skills("qb-agent", ws_));
  EXPECT_EQ(read(ws_ / ".agents/skills/quillbay/SKILL.md"), skills_for_agent("codex")[0].text);

  // Aliases and unknown ids do nothing.
  const fs::path other = root() / "other";
  fs::create_directories(other);
  EXPECT_TRUE(install_skills("claude-code", other));
  EXPECT_TRUE(install_skills("nope", other));
  // Success alone would not show that nothing was created, hence the look at the folder.
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(AgentSkills, InstallRefusesDirectoriesAndLinksAtSkillPaths) {
  // A directory where claude's third skill file belongs, so the install fails midway.
  fs::create_directories(ws_ / ".claude/skills/qb-preview/SKILL.md");
  auto blocked = install_skills("claude", ws_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chained(), "reserved skill path is not a file: " +
                                           (ws_ / ".claude/skills/qb-preview/SKILL.md").string());
  // The skills before the blocked one were written and stay; the fourth, checked next, was not
  // begun.
  EXPECT_TRUE(fs::exists(ws_ / ".claude/skills/qb-session/SKILL.md"));
  EXPECT_FALSE(fs::exists(ws_ / ".claude/skills/agent-collaboration"));

  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(ws_ / ".cursor");
  // The link is a folder on the way to the files, not a file itself, so this covers the walk over
  // the parents.
  fs::create_directory_symlink(outside, ws_ / ".cursor/rules");
  auto linked = install_skills("cursor", ws_);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().context.find("symbolic link"), std::string::npos);
  // The refusal comes while checking the retired skill's path, before anything is written.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(AgentSkills, GlobalRemovalDeletesOnlyManagedCopies) {
  qb::testing::write_file(home_ / ".claude/skills/qb-session/SKILL.md", "by Quillbay");
  // Goes too, because a managed skill's whole folder is removed.
  qb::testing::write_file(home_ / ".claude/skills/qb-session/extra.txt", "x");
  // Lacks both spellings of the mark, so the file stays even though its folder has a skill's name.
  qb::testing::write_file(home_ / ".claude/skills/quillbay/SKILL.md", "someone else's skill");
  // The mark is in a file of another name; only SKILL.md is examined, so the folder stays.
  qb::testing::write_file(home_ / ".claude/skills/qb-preview/other.md",
                          "no SKILL.md here, quillbay");
  // Retired skills are removed whatever their text says.
  qb::testing::write_file(home_ / ".claude/skills/qb-md-preview/SKILL.md", "anything");
  // File style: the single file is removed rather than a folder.
  qb::testing::write_file(home_ / ".kiro/steering/qb-session.md", "quillbay");

  // Must exist before the removals so that their log lines are captured.
  qb::log::CaptureSink sink;
  ASSERT_TRUE(remove_global_skills("claude"));
  ASSERT_TRUE(remove_global_skills("kiro"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills/qb-session"));
  EXPECT_TRUE(fs::exists(home_ / ".claude/skills/quillbay/SKILL.md"));
  EXPECT_TRUE(fs::exists(home_ / ".claude/skills/qb-preview/other.md"));
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills/qb-md-preview"));
  EXPECT_FALSE(fs::exists(home_ / ".kiro/steering/qb-session.md"));
  EXPECT_TRUE(sink.contains("[integrations] Removed claude/qb-session skill at " +
                            (home_ / ".claude/skills/qb-session").string()));
  EXPECT_TRUE(sink.contains("[integrations] Removed old claude/qb-md-preview skill at "));

  // Without a home directory ("/tmp" is none): an agent without skill_dir still succeeds.
  env_.set("HOME", "/tmp");
  env_.set("USERPROFILE", std::nullopt);
  // Returns before the home lookup, whereas claude has a skill_dir and reaches it.
  EXPECT_TRUE(remove_global_skills("qb-agent"));
  auto no_home = remove_global_skills("claude");
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().chained(), "Cannot determine home directory");
}

}  // namespace
}  // namespace qb::agents::skills
