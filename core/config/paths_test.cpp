/*
 * Pins down how the data and home folders follow from the environment, and what counts as the same
 * path. The environment tests set the variables themselves and check the resulting folder; the
 * fixture tests run under a temporary root, where real folders and a link let canonical resolution
 * succeed.
 */
#include "core/config/paths.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/config/settings_test_support.h"
#include "core/platform/files.h"

namespace qb::config {
namespace {

using qb::testing::ScopedEnv;
using testing::TempDataDirTest;
namespace fs = std::filesystem;

class ConfigPathsTest : public TempDataDirTest {};

TEST(ConfigPaths, DataDirAndHomeFromEnvironment) {
  struct Case {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    fs::path expected;
  };
  // The comparison is std::filesystem equality, in which a trailing separator counts: "~/" must
  // give "/home/u/", not "/home/u". In "~//abs" the rest after "~/" is "/abs", which replaces the
  // home folder. A tilde followed by text other than a slash is an ordinary character, so the path
  // is relative and ignored.
  const Case cases[] = {
      {"/srv/qb", "/home/u", std::nullopt, "/srv/qb"},
      {"  /srv/qb \t", "/home/u", std::nullopt, "/srv/qb"},
      {"   ", "/home/u", std::nullopt, "/home/u/.quillbay"},
      {"\xE3\x80\x80", "/home/u", std::nullopt, "/home/u/.quillbay"},  // ideographic space
      {"/srv/\xFF", "/home/u", std::nullopt, "/home/u/.quillbay"},     // not valid UTF-8
      {"~", "/home/u", std::nullopt, "/home/u"},
      {" ~/data ", "/home/u", std::nullopt, "/home/u/data"},
      {"~/", "/home/u", std::nullopt, "/home/u/"},
      {"~//abs", "/home/u", std::nullopt, "/abs"},
      // A relative data folder would follow the current folder: it is ignored.
      {"rel/dir", "/home/u", std::nullopt, "/home/u/.quillbay"},
      {".", "/home/u", std::nullopt, "/home/u/.quillbay"},
      {"~\\data", "/home/u", std::nullopt, "/home/u/.quillbay"},
      {"~data", "/home/u", std::nullopt, "/home/u/.quillbay"},
      {std::nullopt, "/home/u", "/profile", "/home/u/.quillbay"},
      // An empty or relative HOME counts as unset.
      {std::nullopt, "", "/profile", "/profile/.quillbay"},
      {std::nullopt, "home/u", "/profile", "/profile/.quillbay"},
      {"~/data", "", "/profile", "/profile/data"},
      {std::nullopt, std::nullopt, "/profile", "/profile/.quillbay"},
      {std::nullopt, "/h\xFF", "/profile", "/profile/.quillbay"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All three variables are set or cleared for each case, so a value from the surrounding
    // environment cannot decide one.
    env.set("QUILLBAY_DATA_DIR", c.data_dir);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(data_dir(), c.expected)
        << c.data_dir.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
  }
}

TEST(ConfigPaths, HomeFallsBackToPasswordDatabase) {
  const auto passwd_home = platform::home_dir_from_passwd();
  // The test needs an account with a home folder in the password database; without one there is
  // nothing to compare with.
  ASSERT_TRUE(passwd_home.has_value());
  const std::optional<std::string> unusable[] = {std::nullopt, "", "relative"};
  for (const auto& home : unusable) {
    // Three values for each variable give nine pairs, so neither variable can end the search
    // early.
    for (const auto& profile : unusable) {
      ScopedEnv env;
      env.set("QUILLBAY_DATA_DIR", std::nullopt);
      env.set("HOME", home);
      env.set("USERPROFILE", profile);
      EXPECT_EQ(home_dir(), *passwd_home) << home.value_or("<unset>");
      EXPECT_EQ(data_dir(), *passwd_home / ".quillbay");
      env.set("QUILLBAY_DATA_DIR", "~/qb");
      EXPECT_EQ(data_dir(), *passwd_home / "qb");
    }
  }
}

TEST_F(ConfigPathsTest, FixedEntries) {
  EXPECT_EQ(settings_path(), root() / "settings.json");
  EXPECT_EQ(workspaces_dir(), root() / "workspaces");
  EXPECT_EQ(state_file_path("workspaces.jsonl"), root() / "state" / "workspaces.jsonl");
  // Two bytes for the opening brace and line break, 18 for the indented member, two for the line
  // break and closing brace.
  EXPECT_EQ(kDefaultSettingsText.size(), 22u);
}

// The ".." row shows that nothing is resolved: "a/../b" has three components against the one of
// "b".
TEST(ConfigPaths, ComponentEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true}, {"/a/./b/.", "/a/b", true},
      {"./a", "./a/", true},   {"./a", "a", false},  // a leading "." of a relative path counts
      {"a/../b", "b", false},  {"/a/B", "/a/b", false}, {"/a", "a", false},
      {"a\\b", "a/b", false},  // a backslash is an ordinary character here
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(components_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST_F(ConfigPathsTest, EqualThroughCanonicalForms) {
  const fs::path dir = root() / "proj";
  // sub has to exist, or resolving sub/.. would fail and the first check below would rest on
  // components alone.
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir, root() / "link");

  EXPECT_TRUE(paths_equal(dir / "sub" / "..", dir));
  EXPECT_TRUE(paths_equal(root() / "link", dir));
  EXPECT_FALSE(paths_equal(dir / "sub", dir));
  // Folders that do not exist compare by components only.
  EXPECT_FALSE(paths_equal(root() / "missing" / "..", root()));
  EXPECT_FALSE(paths_equal(root() / "Missing", root() / "missing"));
  EXPECT_TRUE(paths_equal(root() / "missing/", root() / "missing"));
}

TEST_F(ConfigPathsTest, PathMatchesTrimsAndExpandsTilde) {
  // Makes "~" lead into the temporary root, so that "~/proj" names the folder created next.
  env_.set("HOME", root().string());
  fs::create_directories(root() / "proj");
  EXPECT_TRUE(path_matches(" ~/proj ", root() / "proj"));
  EXPECT_TRUE(path_matches("~/proj/./", root() / "proj"));
  EXPECT_FALSE(path_matches("~/other", root() / "proj"));
}

}  // namespace
}  // namespace qb::config
