/*
 * Exercises the path rules, the settings-file writer and the proxy step against a temporary data
 * directory, comparing whole environments and exact error messages. The writer tests look at the
 * real result on disk: contents, permission bits, leftover names and what remains after a refusal.
 * The proxy test is a table that writes a settings text for each case and states either the
 * expected environment or the expected error.
 */
#include "core/profiles/render_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/testing/files.h"

namespace qb::profiles::render {
namespace {

namespace stdfs = std::filesystem;
using config::testing::TempDataDirTest;

using qb::testing::mode_of;
using qb::testing::read_file;

TEST(RenderFiles, RelativePathRules) {
  // Only a leading slash of either kind and ".." pieces are refused, so "C:x", a "." piece and an
  // empty piece get through.
  for (std::string ok : {"a/./b", "a//b", "config.toml", "sub\\file", "C:x"}) {
    EXPECT_TRUE(validate_rel_path(ok)) << ok;
  }
  // The messages quote the path as it was given, backslashes included, though both kinds of slash
  // split it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "rel_path is empty"},
      {"/etc/x", "rel_path must not be absolute: '/etc/x'"},
      {"\\x", "rel_path must not be absolute: '\\x'"},
      {"../x", "rel_path must not contain '..': '../x'"},
      {"a/../b", "rel_path must not contain '..': 'a/../b'"},
      {"a\\..\\b", "rel_path must not contain '..': 'a\\..\\b'"},
      {"a/..", "rel_path must not contain '..': 'a/..'"},
  };
  for (const auto& [path, message] : refused) {
    const auto r = validate_rel_path(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), message);
  }
}

class RenderFilesWrite : public TempDataDirTest {};

TEST_F(RenderFilesWrite, WritesPrivateFilesAndBindsTheStateFile) {
  const stdfs::path state = profile_state_dir("work");
  EXPECT_EQ(state, root() / "profile-state" / "work");

  RenderedAgentConfig config;
  config.env = {{"QUILLBAY_OPENCODE_API_KEY", "k"}};
  // The second name mixes both separators and must end up as file.json inside sub/dir, not as a
  // file with a backslash in its name.
  config.settings_files = {{"opencode.json", "{}\n"}, {"sub/dir\\file.json", "x"}};
  config.state_file_env = StateFileEnv{"OPENCODE_CONFIG", "opencode.json"};
  // config is passed by value, so the moves inside the writer leave this copy usable for the
  // second render below.
  const auto env = write_settings_files("work", config);
  ASSERT_TRUE(env) << env.error().chained();
  EXPECT_EQ(*env, (EnvList{{"QUILLBAY_OPENCODE_API_KEY", "k"},
                           {"OPENCODE_CONFIG", (state / "opencode.json").string()}}));
  EXPECT_EQ(read_file(state / "opencode.json"), "{}\n");
  EXPECT_EQ(read_file(state / "sub" / "dir" / "file.json"), "x");
  EXPECT_EQ(mode_of(state / "opencode.json"), 0600u);
  EXPECT_EQ(mode_of(state / "sub" / "dir" / "file.json"), 0600u);
  // The state directory and the nested folder did not exist before, so their modes come from the
  // writer.
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "sub" / "dir"), 0700u);

  // A second render replaces the contents whole and leaves no temporary file behind.
  config.settings_files = {{"opencode.json", "{\"v\": 2}"}};
  ASSERT_TRUE(write_settings_files("work", config));
  EXPECT_EQ(read_file(state / "opencode.json"), "{\"v\": 2}");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(state)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // "sub" is still there from the first render: the writer replaces the files it is given and does
  // not clear out others.
  EXPECT_EQ(names, (std::vector<std::string>{"opencode.json", "sub"}));
}

TEST_F(RenderFilesWrite, NothingToWriteCreatesNothing) {
  RenderedAgentConfig config;
  config.env = {{"A", "1"}};
  const auto env = write_settings_files("empty", config);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (EnvList{{"A", "1"}}));
  // Folders are made per file inside the loop, so with no files not even the shared parent
  // directory appears.
  EXPECT_FALSE(stdfs::exists(root() / "profile-state"));
}

TEST_F(RenderFilesWrite, RefusesFilesThatLeaveTheStateDirectory) {
  const stdfs::path outside = root() / "outside";
  stdfs::create_directories(outside);
  // The state directory has to exist before a link can be placed in it.
  stdfs::create_directories(profile_state_dir("work"));
  stdfs::create_directory_symlink(outside, profile_state_dir("work") / "link");

  RenderedAgentConfig config;
  // "link/x.txt" has no ".." and would pass the text check; only resolving the parent, which gives
  // "outside", shows that it leaves the state directory. "first.txt" comes first in the list to
  // prove that files written before the failure stay.
  config.settings_files = {{"first.txt", "1"}, {"link/x.txt", "2"}};
  const auto r = write_settings_files("work", config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rendered settings_file escapes profile-state dir: " +
                                     (profile_state_dir("work") / "link/x.txt").string());
  EXPECT_TRUE(stdfs::exists(profile_state_dir("work") / "first.txt"));
  EXPECT_FALSE(stdfs::exists(outside / "x.txt"));

  // A regular file where a folder is needed: the creation step fails with the OS error.
  config.settings_files = {{"first.txt/y", "3"}};
  const auto blocked = write_settings_files("work", config);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "create " + (profile_state_dir("work") / "first.txt").string());
  EXPECT_TRUE(blocked.error().cause.has_value());
}

class RenderProxy : public TempDataDirTest {};

TEST_F(RenderProxy, SettingsProxyReplacesTheProxyVariables) {
  // "Http_Proxy" is there to show that names are matched with their case: it survives, while
  // "HTTP_PROXY", "NO_PROXY" and "no_proxy" are dropped.
  const EnvList before = {{"A", "1"},          {"HTTP_PROXY", "old"}, {"NO_PROXY", "old"},
                          {"Http_Proxy", "x"}, {"no_proxy", "old"},   {"B", "2"}};
  const EnvList kept = {{"A", "1"}, {"Http_Proxy", "x"}, {"B", "2"}};
  // Builds the expected result in the order proxy_env gives it: the kept entries first, then the
  // four URL entries. The order matters because the lists are compared as a whole.
  auto with_url = [&](std::string url) {
    EnvList e = kept;
    for (std::string n : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      e.emplace_back(n, url);
    }
    return e;
  };
  struct Case {
    std::string settings;
    bool use_proxy;
    std::variant<EnvList, std::string> want;  // the environment, or the error
  };
  EnvList with_no_proxy = with_url("http://p:8");
  with_no_proxy.emplace_back("NO_PROXY", "localhost");
  with_no_proxy.emplace_back("no_proxy", "localhost");
  // Without an "enabled" key the outcome follows the URL: a filled one switches the proxy on, a
  // blank or absent one leaves the environment alone. Only an explicit true with a blank URL is an
  // error. The first case also shows the URL being trimmed.
  const std::vector<Case> cases = {
      {R"({"proxy": {"http_proxy": " http://p:8 "}})", true, with_url("http://p:8")},
      {R"({"proxy": {"http_proxy": "http://p:8", "no_proxy": "localhost"}})", true, with_no_proxy},
      {R"({"proxy": {"http_proxy": "http://p:8"}})", false, before},
      {R"({"proxy": {"enabled": false, "http_proxy": "http://p:8"}})", true, before},
      {R"({"proxy": {"http_proxy": "  "}})", true, before},
      {R"({})", true, before},
      {R"({"proxy": {"enabled": true, "http_proxy": "  "}})", true,
       "profile 'work' uses Settings proxy but HTTP proxy URL is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    // Settings are cached, so without this a case could be judged by the text of the one before
    // it.
    config::clear_settings_cache();
    ProfileDef profile;
    profile.id = "work";
    profile.use_settings_proxy = c.use_proxy;
    EnvList env = before;
    const auto r = proxy_env(profile, env);
    if (const auto* want = std::get_if<EnvList>(&c.want)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(env, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.want));
      EXPECT_EQ(env, before);
    }
  }
}

}  // namespace
}  // namespace qb::profiles::render
