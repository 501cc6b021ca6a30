/*
 * Checks how a child's search path is found, set, widened and filtered. The tests on names and
 * lists use maps built by hand and often compare the whole map afterwards, so a stray change to
 * another variable fails too. Tests that need existing folders make them in a temporary directory,
 * because candidates and toolchain folders count only when something is there. The last test goes
 * through the settings file and the shared base environment, so it compares with that base instead
 * of fixed text.
 */
#include "core/process/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/platform/search_path.h"
#include "core/testing/temp_dir.h"

namespace qb::process::env {
namespace {

using qb::testing::TempDir;
using ::testing::ElementsAre;

// Names come in the map's unspecified order, so a test that expects several spellings has to match
// them without order.
std::vector<std::string> path_names(const EnvMap& env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : env) {
    if (same_folder_text(name, "path")) names.push_back(name);
  }
  return names;
}

// On Linux the search path is the variable named exactly PATH; other spellings are ordinary
// variables, never read as the search path and kept when it is set.
TEST(ProcessEnvPath, OnlyTheExactNameIsTheSearchPath) {
  struct Case {
    EnvMap env;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{{"PATH", "/a:/b"}, {"HOME", "/h"}}, "/a:/b"},
      {{{"path", "/lower"}, {"HOME", "/h"}}, std::nullopt},
      {{{"Path", "/mixed"}}, std::nullopt},
      {{{"path", "/lower"}, {"Path", "/mixed"}, {"PATH", "/upper"}, {"pAtH", "/odd"}}, "/upper"},
      {{{"PATHS", "x"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(find_path_value(c.env), c.found);
    EnvMap set = c.env;
    set_path_value(set, "/c");
    // Comparing the whole map shows that other spellings survive and that a missing entry is
    // created: "path" = "/lower" and "HOME" = "/h" must end as those two plus "PATH" = "/c".
    EnvMap expected = c.env;
    expected.insert_or_assign("PATH", "/c");
    EXPECT_EQ(set, expected);
  }
}

// Windows names variables without regard to letter case: any spelling of "path" is the search
// path, and setting it leaves a single entry.
TEST(ProcessEnvWindowsPath, FindsAnyCaseAndStoresUnderOneName) {
  for (const char* spelling : {"PATH", "path", "Path", "pAtH"}) {
    EnvMap env{{spelling, "/a:/b"}, {"HOME", "/h"}};
    EXPECT_EQ(windows_find_path_value(env), "/a:/b") << spelling;
    windows_set_path_value(env, "/c");
    EXPECT_THAT(path_names(env), ElementsAre("PATH")) << spelling;
    EXPECT_EQ(env.at("PATH"), "/c");
    EXPECT_EQ(env.at("HOME"), "/h");
  }
  // Several spellings: the first name in byte order, whatever the map's order.
  EnvMap several{{"path", "1"}, {"Path", "2"}, {"PATH", "3"}};
  // Capitals sort before small letters in ASCII, so "PATH" < "Path" < "path" and the value is "3";
  // without "PATH", the next name "Path" gives "2".
  EXPECT_EQ(windows_find_path_value(several), "3");
  EXPECT_EQ(windows_find_path_value(EnvMap{{"path", "1"}, {"Path", "2"}}), "2");
  windows_set_path_value(several, "x");
  EXPECT_EQ(several, (EnvMap{{"PATH", "x"}}));
  EXPECT_EQ(windows_find_path_value(EnvMap{{"PATHS", "x"}}), std::nullopt);
}

TEST(ProcessEnvPath, SplitKeepsEmptyPieces) {
  // An empty list still has one piece, which is why an empty PATH is logged as 1 entry in a later
  // test.
  EXPECT_THAT(platform::split_path_list(""), ElementsAre(""));
  EXPECT_THAT(platform::split_path_list("/a::/b:"), ElementsAre("/a", "", "/b", ""));
  EXPECT_EQ(platform::join_path_list(platform::split_path_list("/a::/b:")), "/a::/b:");
}

TEST(ProcessEnvBase, AppendsExistingCandidatesAfterThePathInOrder) {
  TempDir tmp;
  const auto npm = tmp.dir("npm");
  const auto volta = tmp.dir("volta");
  const auto missing = tmp / "missing";
  log::CaptureSink capture;

  // The second npm must be dropped although the original path does not list it, so a candidate
  // also has to be checked against those added before it.
  auto base = build_base_env_from({{"PATH", "/usr/bin::/bin"}, {"path", "/lower"}, {"HOME", "/h"}},
                                  {npm, missing, volta, npm});

  EXPECT_THAT(path_names(base), ::testing::UnorderedElementsAre("PATH", "path"));
  EXPECT_EQ(base.at("PATH"), "/usr/bin::/bin:" + npm.string() + ":" + volta.string());
  EXPECT_EQ(base.at("path"), "/lower");
  // Three variables, since "path" counts as one of its own; the five entries are /usr/bin, the
  // empty piece, /bin, npm and volta.
  EXPECT_TRUE(capture.contains("[env] enriched environment (3 vars, PATH has 5 entries)"));
}

TEST(ProcessEnvBase, CandidateListedInAnotherCaseIsNotAddedAgain) {
  TempDir tmp;
  const auto folder = tmp.dir("Node/Bin");
  std::string listed = folder.string();
  for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The comparison is on text alone: the upper-case spelling need not exist on disk, yet it keeps
  // the real folder from being appended.
  auto base = build_base_env_from({{"PATH", listed}}, {folder});
  EXPECT_EQ(base.at("PATH"), listed);
}

TEST(ProcessEnvBase, NoPathAndNoCandidatesGivesOneEmptyEntry) {
  log::CaptureSink capture;
  // PATH is absent and the candidate does not exist, yet PATH is stored as an empty string, which
  // makes two variables.
  auto base = build_base_env_from({{"A", "1"}}, {"/nonexistent/qb-env-test"});
  EXPECT_EQ(base, (EnvMap{{"A", "1"}, {"PATH", ""}}));
  EXPECT_TRUE(capture.contains("[env] enriched environment (2 vars, PATH has 1 entries)"));
}

TEST(ProcessEnvBase, CandidatesFollowHomeAndVolta) {
  // /usr/local/bin depends on no variable, so it remains even for an empty environment.
  EXPECT_THAT(node_folder_candidates({}), ElementsAre("/usr/local/bin"));
  EXPECT_THAT(
      node_folder_candidates({{"HOME", "/h"}}),
      ElementsAre("/h/.npm-global/bin", "/h/.local/bin", "/usr/local/bin", "/h/.volta/bin"));
  // An empty HOME counts as unset, so both npm folders drop out, while VOLTA_HOME gives its folder
  // without HOME.
  EXPECT_THAT(node_folder_candidates({{"HOME", ""}, {"VOLTA_HOME", "/v"}}),
              ElementsAre("/usr/local/bin", "/v/bin"));
}

// Exact names match byte for byte; a trailing "*" matches by prefix, the empty rest included.
TEST(ProcessEnvAllowList, KeepsOnlyNamedVariables) {
  // Near misses are part of the data: "HOMEDIR" merely begins like "HOME", and "XLC_ALL" has "LC_"
  // in the middle. Neither may pass, and the allowed but unset "ABSENT" must not create an entry.
  const EnvMap env{{"PATH", "/bin"},           {"path", "/lower"},      {"HOME", "/h"},
                   {"HOMEDIR", "/x"},          {"LC_ALL", "C"},         {"LC_", "empty rest"},
                   {"XLC_ALL", "C"},           {"OPENAI_API_KEY", "k"}, {"QUILLBAY_API_TOKEN", "t"},
                   {"HTTPS_PROXY", "http://p"}};
  const std::vector<std::string> allowed{"PATH", "HOME", "LC_*", "HTTPS_PROXY", "ABSENT"};
  EXPECT_EQ(retain_allowed(env, allowed), (EnvMap{{"PATH", "/bin"},
                                                  {"HOME", "/h"},
                                                  {"LC_ALL", "C"},
                                                  {"LC_", "empty rest"},
                                                  {"HTTPS_PROXY", "http://p"}}));
  EXPECT_TRUE(retain_allowed(env, {}).empty());
  // A lone "*" lets everything through.
  EXPECT_EQ(retain_allowed(env, {"*"}), env);
}

class ProcessEnvToolchain : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in declaration order, and the folders
  // below are created through it.
  TempDir tmp;
  std::filesystem::path git = tmp.dir("git/bin");
  std::filesystem::path node = tmp.dir("node/bin");
  std::filesystem::path plugins = tmp.dir("plugins/node_modules/.bin");
};

TEST_F(ProcessEnvToolchain, NoFoldersLeavesTheCopyUnchanged) {
  // Holds an empty and a blank piece on purpose. They may be dropped only when the plugin folder
  // exists, so both calls must leave them in place, the second one with folders that are set but
  // missing.
  const EnvMap base{{"PATH", "/a:: :/b"}, {"X", "y"}};
  EnvMap env = base;
  apply_toolchain_folders(env, {});
  EXPECT_EQ(env, base);
  apply_toolchain_folders(
      env, {.git_dir = tmp / "none", .node_dir = {}, .plugin_bin_dir = tmp / "nope"});
  EXPECT_EQ(env, base);
}

TEST_F(ProcessEnvToolchain, PluginFolderGoesFirstAndBlankPiecesGo) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string p = plugins.string();
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Row by row: the folder goes in front and blanks go; a folder already listed in capitals keeps
  // its place while the blanks still go; an empty path becomes the folder alone, without a
  // separator.
  const Case cases[] = {
      {"/a:  :/b", p + ":/a:/b"},
      {"/a::" + upper + ":\t:/b", "/a:" + upper + ":/b"},
      {"", p},
  };
  for (const auto& c : cases) {
    EnvMap env{{"PATH", c.path}, {"Path", c.path}};
    apply_toolchain_folders(env, {.git_dir = {}, .node_dir = {}, .plugin_bin_dir = plugins});
    EXPECT_EQ(env, (EnvMap{{"PATH", c.expected}, {"Path", c.path}})) << c.path;
  }
}

TEST_F(ProcessEnvToolchain, AllFoldersComePluginThenNodeThenGit) {
  EnvMap env{{"PATH", "/usr/bin"}};
  // Each folder is put in front in turn, so the last one applied ends first: git:/usr/bin, then
  // node:git:/usr/bin, then plugins:node:git:/usr/bin.
  apply_toolchain_folders(env, {.git_dir = git, .node_dir = node, .plugin_bin_dir = plugins});
  EXPECT_THAT(platform::split_path_list(env.at("PATH")),
              ElementsAre(plugins.string(), node.string(), git.string(), "/usr/bin"));

  // The managed folders are matched exactly: an existing entry keeps its place.
  EnvMap listed{{"PATH", "/usr/bin:" + node.string()}};
  apply_toolchain_folders(listed, {.git_dir = {}, .node_dir = node, .plugin_bin_dir = {}});
  EXPECT_EQ(listed.at("PATH"), "/usr/bin:" + node.string());
}

class ProcessEnvChild : public config::testing::TempDataDirTest {};

TEST_F(ProcessEnvChild, SettingsDecideTheAddedFolders) {
  const auto plugin_dir = root() / "plugins" / "node_modules" / ".bin";
  EXPECT_EQ(plugin_bin_dir(), plugin_dir);
  // Created before either mode is tried, so that in "system" mode its absence from the result
  // comes from the setting and not from the disk.
  std::filesystem::create_directories(plugin_dir);

  write_settings(R"({"startkit": {"toolchain_mode": "system"}})");
  EXPECT_EQ(child_path(), shared_env_cache());

  write_settings(R"({"startkit": {"toolchain_mode": " Managed "}})");
  // Drops the cached settings so that child_path sees the file just written.
  config::clear_settings_cache();
  const auto env = child_path();
  EXPECT_EQ(platform::split_path_list(env.at("PATH")).front(), plugin_dir.string());
  EXPECT_THAT(path_names(env), ElementsAre("PATH"));
}

}  // namespace
}  // namespace qb::process::env
