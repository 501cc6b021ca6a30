#include "core/agents/project_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/agents/integrations.h"
#include "core/agents/project_test_support.h"
#include "core/config/paths.h"
#include "core/testing/files.h"

namespace qb::agents::project_files {
namespace {

namespace fs = std::filesystem;

using qb::testing::mode_of;
using qb::testing::read_file;
using qb::testing::write_file;

constexpr std::string_view kToken =
    "f00dfeedcafe0123456789abcdef0123456789abcdef0123456789abcdef0001";

// The standard output of a shell command.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class ProjectFiles : public testing::ProjectFilesTest {
 protected:
  void SetUp() override {
    ProjectFilesTest::SetUp();
    write_file(root() / "auth.json",
               R"({"port": 4321, "token": "t", "mcp_token": ")" + std::string(kToken) + R"("})");
  }

  // An agent start's writes, as the agent runtime and the launcher run them.
  std::expected<Lease, std::string> start(std::string_view agent, const fs::path& ws) {
    const std::string id(agent);
    return open_session(id, ws, [&]() -> std::expected<void, std::string> {
      if (auto skills = ensure_project_skills(id, ws); !skills) return skills;
      return ensure_project_mcp_config(id, ws);
    });
  }

  std::string git(const std::string& args) {
    return run("git -C '" + ws_.string() + "' " + args + " 2>&1");
  }

  void make_repository() {
    git("init -q");
    git("-c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m first");
  }

  // Every file below the workspace (.git left out) that holds the MCP token.
  std::vector<std::string> files_with_token() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(ws_); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && read_file(it->path()).find(kToken) != std::string::npos)
        out.push_back(it->path().string());
    }
    return out;
  }
};

TEST_F(ProjectFiles, ATrackedSettingsFileComesBackByteForByte) {
  // With and without a line feed at its end.
  for (const std::string original : {"{\n  \"theme\": \"Dracula\"\n}\n", "{\"theme\": \"x\"}"}) {
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    make_repository();
    write_file(ws_ / ".gemini/settings.json", original);
    fs::permissions(ws_ / ".gemini/settings.json", fs::perms(0644));
    git("add .gemini/settings.json");
    git("-c user.name=t -c user.email=t@example.invalid commit -q -m settings");
    const std::string exclude = read_file(ws_ / ".git/info/exclude");

    auto lease = start("gemini", ws_);
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_TRUE(lease->held());
    // The entry names the address; the token comes from the agent's environment.
    const json::Json settings = json::Json::parse(read_file(ws_ / ".gemini/settings.json"));
    EXPECT_EQ(json::to_compact(settings["mcpServers"]["quillbay"]),
              R"({"httpUrl":"http://127.0.0.1:4321/qb/mcp",)"
              R"("headers":{"Authorization":"Bearer ${QUILLBAY_MCP_TOKEN}"}})");
    EXPECT_EQ(settings["theme"], json::Json::parse(original)["theme"]);
    EXPECT_EQ(files_with_token(), std::vector<std::string>{});
    EXPECT_EQ(mcp_token_env(),
              (std::pair<std::string, std::string>{"QUILLBAY_MCP_TOKEN", std::string(kToken)}));
    // The skills the program made are kept out of git; the tracked file shows its change.
    EXPECT_EQ(git("status --porcelain"), " M .gemini/settings.json\n");

    lease->release();
    EXPECT_EQ(read_file(ws_ / ".gemini/settings.json"), original);
    EXPECT_EQ(mode_of(ws_ / ".gemini/settings.json"), 0644u);
    EXPECT_EQ(git("status --porcelain --ignored"), "");
    EXPECT_EQ(read_file(ws_ / ".git/info/exclude"), exclude);
    EXPECT_FALSE(fs::exists(ws_ / ".gemini/skills"));
    EXPECT_FALSE(fs::exists(config::state_file_path(kRecordFileName)));
  }
}

TEST_F(ProjectFiles, WhatTheProgramMadeStaysUntilTheLastSessionOfTheFolderEnds) {
  make_repository();
  auto gemini = start("gemini", ws_);
  auto second = start("gemini", ws_);
  auto claude = start("claude", ws_);
  ASSERT_TRUE(gemini && second && claude);
  EXPECT_TRUE(fs::exists(ws_ / ".mcp.json"));
  EXPECT_EQ(files_with_token(), std::vector<std::string>{});
  EXPECT_EQ(git("status --porcelain"), "");

  gemini->release();
  second->release();
  // The folder's last session is claude's: gemini's files stay with it.
  EXPECT_NE(read_file(ws_ / ".gemini/settings.json").find("quillbay"), std::string::npos);
  EXPECT_TRUE(fs::exists(ws_ / ".claude/skills/quillbay/SKILL.md"));
  claude->release();
  for (const auto& entry : fs::directory_iterator(ws_))
    EXPECT_EQ(entry.path().filename(), ".git") << entry.path();
  EXPECT_EQ(git("status --porcelain --ignored"), "");

  // Outside a repository too, and a lease that goes out of scope ends its session.
  const fs::path plain = root() / "plain";
  fs::create_directories(plain);
  {
    auto lease = start("codex", plain);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(fs::exists(plain / ".codex/config.toml"));
  }
  EXPECT_TRUE(fs::is_empty(plain));
}

TEST_F(ProjectFiles, ChangesMadeDuringTheSessionStay) {
  write_file(ws_ / ".gemini/settings.json", R"({"mcpServers": {"mine": {"url": "x"}}})");
  auto lease = start("gemini", ws_);
  ASSERT_TRUE(lease);
  // The user adds a server of their own and rewrites one of the program's skills.
  json::Json settings = json::Json::parse(read_file(ws_ / ".gemini/settings.json"));
  settings["mcpServers"]["added"] = json::Json{{"url", "y"}};
  write_file(ws_ / ".gemini/settings.json", settings.dump(2));
  // Another session of the folder writes the entry again over the changed file.
  auto second = start("gemini", ws_);
  ASSERT_TRUE(second);
  write_file(ws_ / ".gemini/skills/qb-session/SKILL.md", "my own notes\n");
  lease->release();
  second->release();

  EXPECT_EQ(json::to_compact(json::Json::parse(read_file(ws_ / ".gemini/settings.json"))),
            R"({"mcpServers":{"mine":{"url":"x"},"added":{"url":"y"}}})");
  EXPECT_EQ(read_file(ws_ / ".gemini/skills/qb-session/SKILL.md"), "my own notes\n");
  EXPECT_FALSE(fs::exists(ws_ / ".gemini/skills/quillbay"));
  EXPECT_FALSE(fs::exists(ws_ / ".gemini/skills/qb-preview"));
}

TEST_F(ProjectFiles, AFailedStartGivesBackWhatItWroteAtOnce) {
  write_file(ws_ / ".gemini/settings.json", "{ not json");
  auto lease = start("gemini", ws_);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(
      lease.error().starts_with("Parse JSON " + (ws_ / ".gemini/settings.json").string() + ": "))
      << lease.error();
  EXPECT_EQ(read_file(ws_ / ".gemini/settings.json"), "{ not json");
  EXPECT_FALSE(fs::exists(ws_ / ".gemini/skills"));
  EXPECT_FALSE(fs::exists(config::state_file_path(kRecordFileName)));
}

TEST_F(ProjectFiles, SessionsOfAnEndedRunAreSweptAndAStopEndsThisRunsSessions) {
  make_repository();
  // A session in a process that is killed before it ends.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = start("gemini", ws_);
    const char byte = lease ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    lease->detach();
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(fs::exists(ws_ / ".gemini/settings.json"));

  // This run's own session is not touched by the sweep of a start.
  const fs::path other = root() / "other";
  fs::create_directories(other);
  auto own = start("gemini", other);
  ASSERT_TRUE(own);
  sweep(false);
  EXPECT_FALSE(fs::exists(ws_ / ".gemini"));
  EXPECT_EQ(git("status --porcelain --ignored"), "");
  EXPECT_TRUE(fs::exists(other / ".gemini/settings.json"));

  // The stop of this run ends its sessions; the lease has nothing left to do afterwards.
  sweep(true);
  EXPECT_TRUE(fs::is_empty(other));
  own->release();
  EXPECT_TRUE(fs::is_empty(other));
}

}  // namespace
}  // namespace qb::agents::project_files
