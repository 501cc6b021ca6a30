/*
 * Checks classification, ranking and labels with path texts that need not exist, and launcher keys
 * with real folders and a link. The first group can use made-up Linux and Windows paths because
 * those functions judge text alone. The launcher test needs the disk, since its keys contain the
 * resolved folder.
 */
#include "core/agents/detection/classify.h"

#include <gtest/gtest.h>

#include "core/agents/detection/detection_file.h"
#include "core/agents/detection/test_support.h"
#include "core/testing/env.h"

namespace qb::agents::detection {
namespace {

using Opt = std::optional<std::string>;

TEST(AgentDetectionClassify, SourceByPathAndRealpath) {
  qb::testing::ScopedEnv env;
  // Has to be set before the first classify_source call, which asks for the data directory each
  // time. The fixed value makes the npm_managed cases independent of the user's own setup.
  env.set("QUILLBAY_DATA_DIR", "/home/u/.quillbay");
  struct Case {
    const char* path;
    Opt real;
    const char* source;
  };
  // The cases follow the order of the rules. Where the second value is nullopt, the path also
  // stands in for the realpath, which is how "/home/u/.bun/install/global/codex" matches a rule
  // that tests only the realpath.
  const Case cases[] = {
      {"/home/u/.quillbay/plugins/node_modules/.bin/codex", std::nullopt, "npm_managed"},
      {"/usr/bin/codex", "/home/u/.quillbay/lib/codex.js", "npm_managed"},
      {"/home/u/.quillbay", std::nullopt, "npm_managed"},
      // Components, not text: a sibling folder whose name starts alike is not inside.
      {"/home/u/.quillbay-old/bin/codex", std::nullopt, "path"},
      {"/home/u/.bun/bin/codex", std::nullopt, "bun_global"},
      {"/usr/bin/codex", "/home/u/.bun/install/global/node_modules/x/codex", "bun_global"},
      {"/home/u/.bun/install/global/codex", std::nullopt, "bun_global"},
      {"C:\\Users\\u\\.bun\\bin\\codex.exe", std::nullopt, "path"},
      {"/opt/homebrew/bin/gemini", "/opt/homebrew/Cellar/gemini-cli/1/bin/gemini",
       "homebrew_formula"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/Caskroom/codex/1/codex", "homebrew_cask"},
      {"C:\\Apps\\X.app\\Contents\\codex", std::nullopt, "app_bundled"},
      {"/usr/bin/codex", "/usr/lib/node_modules/@openai/codex/bin/codex.js", "npm_global"},
      {"C:\\npm\\node_modules\\pkg\\bin\\codex.exe", std::nullopt, "npm_global"},
      {"/home/u/.local/bin/claude", "/home/u/.local/share/claude/versions/2", "native"},
      {"/usr/bin/claude", "/home/u/.local/share/claude/versions/2", "native"},
      {"/usr/bin/codex", "/usr/bin/codex", "path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_source(c.path, c.real), c.source) << c.path;
  }
}

TEST(AgentDetectionClassify, RankOffsets) {
  struct Case {
    std::uint32_t index;
    bool on_path;
    const char* source;
    const char* path;
    std::uint32_t rank;
  };
  // The first two rows show that PATH does not help bundled or managed copies. The rows under
  // "/opt/homebrew/" and "/usr/local/" show the prefix winning over the source: native at index 1
  // gives 1 + 1000, not 1 + 3000.
  const Case cases[] = {
      {2, true, "app_bundled", "/x/codex", 20002},
      {0, true, "npm_managed", "/x/codex", 10000},
      {3, true, "native", "/x/codex", 3},
      {1, false, "homebrew_cask", "/x/codex", 1001},
      {1, false, "native", "/opt/homebrew/bin/codex", 1001},
      {1, false, "npm_global", "/usr/local/bin/codex", 1001},
      {1, false, "native", "/x/codex", 3001},
      {1, false, "bun_global", "/x/codex", 2001},
      {5, false, "path", "/x/codex", 4005},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_rank(c.index, c.on_path, c.source, c.path, std::nullopt), c.rank)
        << c.source << " " << c.path;
  }
}

TEST(AgentDetectionClassify, Labels) {
  auto catalog = load_source_catalog();
  ASSERT_TRUE(catalog);
  AgentCommandSpec spec = catalog->agents.at("codex");
  // The spec is a copy, so the change stays in this test. A text unlike the default "Native
  // installer" proves that the catalog label wins.
  spec.sources["native"].label = "Vendor script";
  struct Case {
    const char* source;
    const char* path;
    const char* label;
  };
  // The first two rows differ only in the path, so the Homebrew prefix alone changes the label.
  const Case cases[] = {
      {"npm_global", "/usr/local/lib/node_modules/x", "npm global (Homebrew prefix)"},
      {"npm_global", "/usr/lib/node_modules/x", "npm global"},
      {"native", "/x", "Vendor script"},
      {"npm_managed", "/x", "Quillbay npm"},
      {"app_bundled", "/x", "Bundled app"},
      {"homebrew_formula", "/x", "Homebrew formula"},
      {"path", "/x", "PATH"},
      {"manual_path", "/x", "PATH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_label(spec, c.source, c.path, std::nullopt), c.label) << c.source;
  }
}

class AgentDetectionLauncher : public testing::DetectionTest {};

// Keys are compared with each other, not with fixed text, because they contain the folder of the
// current run.
TEST_F(AgentDetectionLauncher, KeysGroupOneFolderAndManualCandidates) {
  auto tools = work() / "Tools";
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(work() / "Other");
  std::filesystem::create_symlink(tools, work() / "link");
  auto key = [](const std::filesystem::path& p) { return launcher_key(p, "codex"); };
  // Without this check the comparisons below would also pass if every key were empty.
  ASSERT_TRUE(key(tools / "codex"));
  EXPECT_EQ(key(tools / "Codex.CMD"), key(tools / "codex"));
  EXPECT_EQ(key(tools / "codex.ps1"), key(tools / "codex"));
  EXPECT_EQ(key(work() / "link" / "codex.bat"), key(tools / "codex")) << "folder resolved";
  EXPECT_NE(key(work() / "Other" / "codex.cmd"), key(tools / "codex.cmd"));
  // In order: an extension that is not a launcher's, a different stem, an empty extension, and
  // another name altogether.
  for (const char* name : {"codex.exe", "codex-old.cmd", "codex.", "other"}) {
    EXPECT_EQ(key(tools / name), std::nullopt) << name;
  }
  // A bare file name has an empty folder, which does not resolve, so its own empty text is used
  // and only the backslash and the stem follow the prefix.
  EXPECT_EQ(launcher_key("codex.cmd", "codex"), "windows-command-shim:\\codex");

  EXPECT_EQ(launcher_kind("codex.PS1"), LauncherKind::Ps1);
  EXPECT_EQ(launcher_kind("codex"), LauncherKind::Bare);
  EXPECT_EQ(launcher_kind("codex.exe"), LauncherKind::Other);
  EXPECT_EQ(launcher_kind("codex."), LauncherKind::Other);
  // The declaration order of the enum is the order of preference, so moving an enumerator would
  // change which launcher wins.
  EXPECT_LT(LauncherKind::Cmd, LauncherKind::Bat);
  EXPECT_LT(LauncherKind::Ps1, LauncherKind::Bare);

  auto manual = AgentCandidate::manual(work() / "missing", "Chosen");
  // The path is kept though nothing exists there, the realpath is empty, the rank is 0 and the
  // candidate is marked as the user's default.
  EXPECT_EQ(manual, (AgentCandidate{(work() / "missing").string(), std::nullopt, std::nullopt,
                                    "manual_path", "Chosen", 0, true, std::nullopt}));
  EXPECT_EQ(AgentCandidate::manual(work() / "link", "x").realpath,
            std::filesystem::canonical(tools).string());
}

}  // namespace
}  // namespace qb::agents::detection
