/*
 * Checks the word rules on plain strings, then command resolution against real scripts, links and
 * a settings file in temporary directories. The Resolution fixture points PATH at one directory of
 * its own, so a program is found there only if the test created it. Its tests put a state on disk,
 * call check_file or resolve_command, and compare the returned text or the error message, reading
 * settings.json again where the stored executable matters.
 */
#include "launcher/executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/json/json.h"
#include "core/testing/env.h"
#include "core/testing/files.h"

namespace qb::launcher::executable {
namespace {

namespace stdfs = std::filesystem;

TEST(ExecutableWords, FirstTokenReadsQuotesAndCountsTheEndingSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
    std::size_t consumed;
  };
  // The last number counts bytes up to and including the white space that ended the word. "  \t
  // claude" gives 10, four blanks and six letters with nothing after them; the row with the
  // three-byte and two-byte spaces gives 3 + 1 + 2 = 6.
  const std::vector<Case> cases = {
      {"claude --model x", "claude", 7},
      {"  \t claude", "claude", 10},
      {R"("C:\Program Files\Tool\tool.exe" --x)", R"(C:\Program Files\Tool\tool.exe)", 33},
      {R"("a\"b\\c\d" x)", R"(a"b\c\d)", 12},
      {"'a \"b' c", "a \"b", 7},
      {"pre\"fix mid\"post rest", "prefix midpost", 17},
      {R"(a\\b)", R"(a\\b)", 4},
      {"\"unterminated rest", "unterminated rest", 18},
      {"\"\" ''", std::nullopt, 0},
      {"\xE3\x80\x80x\xC2\xA0y", "x", 6},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto t = first_token(c.text);
    // Rows without a token end here, so their byte count is not compared.
    if (!c.token) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->first, *c.token) << c.text;
    EXPECT_EQ(t->second, c.consumed) << c.text;
  }
  // The empty pair of quotes before z yields no word, which leaves five. The backslashes stay
  // doubled in the unquoted a\\b, while the escaped quote in the quoted word loses its backslash.
  EXPECT_EQ(split_words(R"("C:\Program Files\tool\tool.exe" --fast a\\b "x\"y" '' z)"),
            (std::vector<std::string>{R"(C:\Program Files\tool\tool.exe)", "--fast", R"(a\\b)",
                                      "x\"y", "z"}));
}

TEST(ExecutableWords, ReplaceProgramQuotesPathsThatNeedItAndKeepsTheRest) {
  struct Case {
    std::string_view command, path, want;
  };
  // The first row shows that the gap after the program shrinks to one space while the double space
  // further on survives. In the row with the Windows path, the space forces quotes, and the quotes
  // force doubled backslashes.
  const std::vector<Case> cases = {
      {"claude   'a b'  c", "/x/claude", "/x/claude 'a b'  c"},
      {"claude", "/x/claude", "/x/claude"},
      {"claude --m", "/P F/claude", R"("/P F/claude" --m)"},
      {"claude", R"(C:\Program Files\nodejs\claude.cmd)",
       R"("C:\\Program Files\\nodejs\\claude.cmd")"},
      {"claude", "/a\"b", R"("/a\"b")"},
  };
  for (const auto& c : cases) {
    auto r = replace_program(c.command, c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
    // Reading the program back must give the original path, which ties the quoting to the reader.
    EXPECT_EQ(first_token(*r)->first, c.path);
  }
  EXPECT_EQ(replace_program("  ", "/x").error().message(), "launch command is empty");
}

class Resolution : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // PATH holds this single directory, so programs installed on the machine cannot change a
    // result.
    path_env_.set("PATH", bin_.string());
  }
  stdfs::path tool(const std::string& name) {
    const auto p = bin_ / name;
    qb::testing::write_script(p, "exit 0");
    return p;
  }
  // Parses the file anew on each call, so a test sees what resolve_command wrote to disk.
  json::Json stored_executable() {
    auto doc = json::Json::parse(qb::testing::read_file(root() / "settings.json"));
    return doc["launcher"]["agents"]["codex"]["executable"];
  }
  // The path is pasted into the JSON text without escaping, so it must hold no double quote or
  // backslash.
  void store(const std::string& path) {
    write_settings(R"({"workspaces":[],"launcher":{"agents":{"codex":{"executable":{"path":")" +
                   path + R"("}}}}})");
  }
  // dir_ must stay declared before bin_, whose initializer uses it; members are built in order of
  // declaration.
  qb::testing::TempDir dir_{"exe"};
  stdfs::path bin_ = dir_.dir("bin");
  qb::testing::ScopedEnv path_env_;
};

TEST_F(Resolution, CheckFileRefusals) {
  const auto plain = dir_.file("plain", "x");
  const auto link = dir_ / "link";
  stdfs::create_symlink(tool("t"), link);
  // The result is the link's target. Comparing it with bin_ directly needs a temporary directory
  // whose own path holds no links.
  EXPECT_EQ(*check_file(link), bin_ / "t");
  const struct {
    stdfs::path path;
    std::string want;
  } cases[] = {
      {dir_ / "missing", "agent executable does not exist: " + (dir_ / "missing").string()},
      {bin_, "agent executable is not a file: " + bin_.string()},
      {plain, "agent executable is not executable: " + plain.string()},
  };
  for (const auto& c : cases) {
    auto r = check_file(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // message() gives the outermost text, while the end of the chain holds the system's own error.
  EXPECT_EQ(check_file(dir_ / "missing").error().chain().back(),
            "No such file or directory (os error 2)");
}

TEST_F(Resolution, AgentProgramFoundOnPathIsRemembered) {
  const auto found = tool("codex");
  auto r = resolve_command("codex", "codex --x");
  ASSERT_TRUE(r.has_value()) << r.error().chained();
  EXPECT_EQ(*r, found.string() + " --x");
  const auto stored = stored_executable();
  EXPECT_EQ(stored["path"], found.string());
  // realpath equals path here because the script is a plain file and not a link.
  EXPECT_EQ(stored["realpath"], found.string());
  EXPECT_EQ(stored["source"], "path_scan");
  EXPECT_EQ(stored["source_label"], "PATH scan");
  EXPECT_EQ(stored["rank"], 4000);
}

TEST_F(Resolution, StoredExecutableWinsFailsOrIsReplaced) {
  // A program of the same name is on PATH throughout, so a result outside bin_ proves that the
  // stored path was used.
  tool("codex");
  const auto own = dir_.dir("own") / "codex";
  qb::testing::write_script(own, "exit 0");
  store(own.string());
  EXPECT_EQ(*resolve_command("codex", "codex a"), own.string() + " a");

  // A stored link to the agent's script (as npm installs it) is kept as stored.
  const auto script = dir_.dir("lib") / "cli.js";
  // The script's stem is "cli", so only the name of the link can match "codex".
  qb::testing::write_script(script, "exit 0");
  const auto link = dir_.dir("npm-bin") / "codex";
  stdfs::create_symlink(script, link);
  store(link.string());
  EXPECT_EQ(*resolve_command("codex", "codex"), link.string());
  // An unchanged entry shows that the search of PATH was not reached, as it would have stored
  // bin_'s program.
  EXPECT_EQ(stored_executable()["path"], link.string());

  // A stored path that fails its check fails the launch; PATH is not tried.
  store((dir_ / "gone").string());
  auto bad = resolve_command("codex", "codex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "configured executable for agent 'codex' is invalid");
  EXPECT_EQ(bad.error().chain().at(1),
            "agent executable does not exist: " + (dir_ / "gone").string());

  // A stored program of another name is ignored and overwritten; a blank one counts as none.
  for (const std::string& stored : {(dir_.dir("dev") / "codex-dev").string(), std::string("  ")}) {
    // The program of another name has to exist and be executable: the file check comes before the
    // name comparison, and a missing file would fail the launch.
    if (stored != "  ") qb::testing::write_script(stored, "exit 0");
    store(stored);
    EXPECT_EQ(*resolve_command("codex", "codex"), (bin_ / "codex").string());
    EXPECT_EQ(stored_executable()["path"], (bin_ / "codex").string());
  }
}

TEST_F(Resolution, OtherProgramsAndExplicitPaths) {
  // Only npx is created, so "codex" itself must fail as not found. The quoted npx row comes back
  // with its quotes although the path may not need them, because explicit paths leave the text
  // untouched.
  const auto npx = tool("npx");
  struct Case {
    std::string agent, command;
    std::string want;  // a result, or the error message after "!"
  };
  const std::vector<Case> cases = {
      {"codex", "npx codex", npx.string() + " codex"},
      {"no-such-agent", "npx", npx.string()},
      {"codex", "Start-Process Codex", "Start-Process Codex"},
      {"codex", "start-process Codex", "!agent executable 'start-process' was not found in PATH"},
      {"codex", "\"" + npx.string() + "\" --x", "\"" + npx.string() + "\" --x"},
      {"codex", "/missing/tool --x", "!agent executable does not exist: /missing/tool"},
      {"codex", "bin/tool", "!agent executable does not exist: bin/tool"},
      {"codex", "\"\"", "!launch command is empty"},
      {"codex", "codex", "!agent executable 'codex' was not found in PATH"},
  };
  for (const auto& c : cases) {
    auto r = resolve_command(c.agent, c.command);
    // The leading "!" marks an expected error and is cut off before the comparison.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.command;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.command;
    } else {
      ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error().chained();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Only the agent's own program is remembered.
  EXPECT_FALSE(stdfs::exists(root() / "settings.json") &&
               qb::testing::read_file(root() / "settings.json").find("npx") != std::string::npos);
}

}  // namespace
}  // namespace qb::launcher::executable
