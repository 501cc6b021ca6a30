/*
 * Runs the manual path lookup against small shell scripts that stand in for agent programs, and
 * checks the JSON of the latest-version answer. What a script prints or leaves behind shows
 * whether it was started and with which argument. The lookup is a coroutine, so the fixture drives
 * it to its end on its runtime and the tests can look at a plain result.
 */
#include "core/agents/detection/manual_path.h"

#include <gtest/gtest.h>

#include "core/agents/detection/test_support.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;
using qb::testing::write_script;

class AgentDetectionManualPath : public testing::DetectionTest {
 protected:
  std::expected<AgentCandidate, DetectError> resolve(const std::string& agent,
                                                     const fs::path& path) {
    return runtime_.block_on(resolve_manual_executable(agent, path));
  }
};

TEST_F(AgentDetectionManualPath, RefusesWhatIsNoFileBeforeAnythingRuns) {
  fs::create_directories(work() / "folder");
  // The first path exists but is a folder, the second does not exist; both must give the same
  // message.
  for (const fs::path& path : {work() / "folder", work() / "missing"}) {
    auto got = resolve("claude", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().chained(), "executable path is not a file: " + path.string());
  }

  // An agent that no catalog knows fails before the executable is asked anything.
  const fs::path cli = work() / "cli";
  // When started, the script creates the file "ran", so the absence of that file at the end proves
  // that no process was run.
  write_script(cli, "touch '" + (work() / "ran").string() + "'\necho 1.0");
  auto unknown = resolve("no-such-agent", cli);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chained(), "agent 'no-such-agent' not found");
  EXPECT_FALSE(fs::exists(work() / "ran"));
}

TEST_F(AgentDetectionManualPath, SilentExecutableYieldsManualCandidateWithoutVersion) {
  const fs::path cli = work() / "quiet";
  // Exits successfully without printing, so there is no line to take as a version.
  write_script(cli, "exit 0");
  auto got = resolve("claude", cli);
  ASSERT_TRUE(got) << got.error().chained();
  AgentCandidate expected;
  expected.path = cli.string();
  // Resolved the same way as the result, because the temporary folder may itself lie behind a
  // link.
  expected.realpath = fs::canonical(cli).string();
  expected.source = "manual_path";
  expected.source_label = "Manual path";
  expected.rank = 0;
  expected.is_user_default = true;
  EXPECT_EQ(*got, expected);
  // The missing version leaves no key at all here, unlike the latest-version answer, which writes
  // null.
  EXPECT_EQ(json::write_record_compact(*got),
            R"({"path":")" + cli.string() + R"(","realpath":")" + fs::canonical(cli).string() +
                R"(","source":"manual_path","sourceLabel":"Manual path","rank":0,)"
                R"("isUserDefault":true})");
}

TEST_F(AgentDetectionManualPath, LinkKeepsTypedPathAndProbesWithCatalogArgument) {
  const fs::path target = work() / "real" / "codex-bin";
  // Echoes its first argument, which makes the argument visible in the reported version.
  write_script(target, "echo \"codex-cli $1\"");
  const fs::path link = work() / "codex";
  fs::create_symlink(target, link);

  auto got = resolve("codex", link);
  ASSERT_TRUE(got) << got.error().chained();
  // The path stays the link as typed, and only realpath follows it to codex-bin.
  EXPECT_EQ(got->path, link.string());
  EXPECT_EQ(got->realpath, fs::canonical(target).string());
  // The "--version" part came in as $1, so the catalog's argument did reach the program.
  EXPECT_EQ(got->version, "codex-cli --version");
  EXPECT_FALSE(fs::exists(detection_file_path()));  // a manual path never enters the cache
}

TEST(AgentDetectionLatestVersion, AllKeysAlwaysWritten) {
  struct Case {
    LatestVersionAnswer answer;
    const char* json;
  };
  // An unknown update state is null and thus distinct from false. In the last case the path holds
  // single backslashes, and JSON doubles each of them.
  const Case cases[] = {
      {{"/bin/codex", std::nullopt, std::nullopt},
       R"({"path":"/bin/codex","latestVersion":null,"updateAvailable":null})"},
      {{"/bin/codex", "1.2.0", true},
       R"({"path":"/bin/codex","latestVersion":"1.2.0","updateAvailable":true})"},
      {{"C:\\npm\\codex.cmd", "1.2.0", false},
       R"({"path":"C:\\npm\\codex.cmd","latestVersion":"1.2.0","updateAvailable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_version_json(c.answer), c.json);
}

}  // namespace
}  // namespace qb::agents::detection
