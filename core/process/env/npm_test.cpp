// Test label: concurrent

#include "core/process/env/npm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/platform/search_path.h"
#include "core/rt/runtime.h"
#include "core/testing/held_file.h"
#include "core/testing/temp_dir.h"

namespace qb::process::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  context.run();
  return std::move(*result);
}

TEST(NpmRegistry, VariablesThenSettingsSource) {
  TempDir tmp;
  struct Case {
    EnvMap env;
    std::optional<std::string> settings;  // nothing: no settings file
    std::optional<std::string> expected;
  };
  const std::string global = R"({"startkit": {"source": "global"}})";
  const Case cases[] = {
      {{{"STARTKIT_NPM_REGISTRY", " https://a.example/ "},
        {"QUILLBAY_NPM_REGISTRY", "https://b.example/"}},
       global,
       "https://a.example/"},
      {{{"STARTKIT_NPM_REGISTRY", "   "}, {"QUILLBAY_NPM_REGISTRY", "\thttps://b.example/\n"}},
       global,
       "https://b.example/"},
      {{{"STARTKIT_NPM_REGISTRY", ""}, {"QUILLBAY_NPM_REGISTRY", " "}},
       global,
       std::string(kPublicNpmRegistry)},
      {{{"STARTKIT_NPM_REGISTRY", "https://\xff/"}}, global, std::string(kPublicNpmRegistry)},
      {{}, R"({"startkit": {"source": "cn"}})", std::string(kMirrorNpmRegistry)},
      {{}, R"({"startkit": {"source": "CN"}})", std::nullopt},
      {{}, R"({"startkit": {"source": " global"}})", std::nullopt},
      {{}, R"({"startkit": {"source": true}})", std::nullopt},
      {{}, R"({"startkit": "global"})", std::nullopt},
      {{}, R"({"startkit": {"source": "global")", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto settings = tmp / "settings.json";
    fs::remove(settings);
    if (c.settings) tmp.file("settings.json", *c.settings);
    EXPECT_EQ(npm_registry_from(c.env, settings), c.expected) << c.settings.value_or("(no file)");
  }
}

TEST(NpmCli, LocatesNpmCliBesideNode) {
  TempDir tmp;
  // Windows installer layout: npm inside the node folder.
  const auto windows_style = tmp.file("win/node_modules/npm/bin/npm-cli.js", "");
  auto found = locate_npm_cli((tmp / "win/node").string() + "\n");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, windows_style);

  // Prefix layout: <prefix>/bin/node and <prefix>/lib/node_modules/npm.
  tmp.dir("prefix/bin");
  tmp.file("prefix/lib/node_modules/npm/bin/npm-cli.js", "");
  found = locate_npm_cli("  " + (tmp / "prefix/bin/node").string() + "\r\n");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, tmp / "prefix/bin/../lib/node_modules/npm/bin/npm-cli.js");
}

TEST(NpmCli, NotFoundErrors) {
  for (const char* output : {"", " \n", "node"}) {
    auto missing_dir = locate_npm_cli(output);
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing_dir.error().message(), "cannot determine node install directory");
  }

  const auto candidates = npm_cli_candidates("/nowhere/bin");
  for (const auto& c : candidates) {
    if (fs::exists(c)) GTEST_SKIP() << "npm is installed at " << c;
  }
  auto none = locate_npm_cli("/nowhere/bin/node");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(none.error().message(),
            "npm-cli.js not found in any of: [\"/nowhere/bin/node_modules/npm/bin/npm-cli.js\", "
            "\"/nowhere/bin/../lib/node_modules/npm/bin/npm-cli.js\", "
            "\"/usr/share/nodejs/npm/bin/npm-cli.js\", "
            "\"/usr/local/lib/node_modules/npm/bin/npm-cli.js\"] \xE2\x80\x94 is npm installed "
            "with Node.js?");
}

TEST(NpmCli, BuildsTheCommandFromTheNodeOnTheChildPath) {
  TempDir tmp;
  tmp.file("prefix/lib/node_modules/npm/bin/npm-cli.js", "");
  tmp.dir("prefix/bin");
  tmp.script("fake/node", "echo '" + (tmp / "prefix/bin/node").string() + "'\n");
  const EnvMap env{{"PATH", (tmp / "fake").string()}, {"TOKEN_FREE", "1"}};
  log::CaptureSink capture;

  auto command = run_sync(resolve_npm_cli_in(env, {"install", "-g", "pkg"}, tmp.path()));

  ASSERT_TRUE(command.has_value()) << command.error().message();
  const auto cli_text = (tmp / "prefix/bin/../lib/node_modules/npm/bin/npm-cli.js").string();
  EXPECT_EQ(command->program, "node");
  EXPECT_THAT(command->args, ElementsAre(cli_text, "install", "-g", "pkg"));
  EXPECT_EQ(command->cwd, tmp.path());
  EXPECT_EQ(command->env, env);
  EXPECT_TRUE(capture.contains("[npm] node " + cli_text + " install -g pkg"));

  auto no_node =
      run_sync(resolve_npm_cli_in({{"PATH", (tmp / "prefix").string()}}, {}, tmp.path()));
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error().code, std::errc::no_such_file_or_directory);
}

TEST(NpmCli, RealNodeRunsNpm) {
  const EnvMap env = read_process_env();
  if (!platform::find_program("node", find_path_value(env).value_or(""))) GTEST_SKIP() << "no node";
  auto command = run_sync(resolve_npm_cli_in(env, {"--version"}, fs::current_path()));
  ASSERT_TRUE(command.has_value()) << command.error().message();
  auto ran = run_child_blocking(*command, 60s);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_THAT(ran->out, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

class NpmCliOnRuntime : public config::testing::TempDataDirTest {
 protected:
  rt::Runtime runtime_;
};

// The environment of the npm run reads the settings on first use: built on the blocking pool, so
// the runtime thread goes on while that read waits.
TEST_F(NpmCliOnRuntime, EnvironmentIsBuiltOffTheRuntimeThread) {
  qb::testing::HeldFile settings(root() / "settings.json");
  auto resolving = runtime_.spawn(resolve_npm_cli({"--version"}, root()));
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
  settings.restore("{}");
  // The answer depends on the machine's node; the run itself ends either way.
  EXPECT_TRUE(runtime_.block_on(resolving.join()).has_value());
}

class NpmPackageBin : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path bin = tmp.dir("node_modules/.bin");
  fs::path script = tmp.file("node_modules/pkg/bin/cli.js", "#!/usr/bin/env node\n");
};

TEST_F(NpmPackageBin, LinkedCommandResolvesToItsScript) {
  // npm links node_modules/.bin/<name> to the file named by the package's "bin" entry; an
  // extension-less script is common.
  const auto plain = tmp.file("node_modules/@scope/tool/run", "#!/usr/bin/env node\n");
  fs::create_symlink("../pkg/bin/cli.js", bin / "pkg");
  fs::create_symlink("../@scope/tool/run", bin / "tool");

  EXPECT_EQ(resolve_package_bin(tmp.path(), "pkg"), script);
  EXPECT_EQ(resolve_package_bin(tmp.path(), "tool"), plain);

  fs::create_symlink("../gone/cli.js", bin / "dangling");
  EXPECT_EQ(resolve_package_bin(tmp.path(), "dangling"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST_F(NpmPackageBin, LauncherScriptsNameTheirScript) {
  const auto upper = tmp.file("node_modules/pkg/cli.JS", "");
  struct Case {
    std::string launcher;
    fs::path expected;
  };
  const Case cases[] = {
      // npm's shell launcher
      {"basedir=$(dirname \"$0\")\nexec node  \"$basedir/../pkg/bin/cli.js\" \"$@\"\n", script},
      // the Windows launcher form
      {"@SET dp0=%~dp0\r\n\"%dp0%\\node.exe\" \"%_prog%\"  \"%dp0%\\..\\pkg\\bin\\cli.js\" %*\r\n",
       script},
      {"\"%~dp0\\..\\pkg\\cli.JS\" %*\n", upper},
      // an unpaired quote hides the rest of its line; an absolute stretch is taken as it stands
      {"lead \"%dp0%\\..\\pkg\\cli.JS\n\"" + script.string() + "\"\n", script},
      {"x \"\" \"data.json\" \"" + tmp.path().string() + "/node_modules/pkg/bin/cli.json\"\n",
       script},
  };
  for (const auto& c : cases) {
    tmp.file("node_modules/.bin/cmd", c.launcher);
    EXPECT_EQ(resolve_package_bin(tmp.path(), "cmd"), c.expected) << c.launcher;
  }
}

TEST_F(NpmPackageBin, Failures) {
  const auto launcher =
      tmp.file("node_modules/.bin/cmd", "\"%dp0%\\node.exe\" \"%dp0%\\..\\gone\\x.js\"\n");
  EXPECT_EQ(resolve_package_bin(tmp.path(), "cmd"),
            std::unexpected("could not parse JS entry from " + launcher.string()));

  tmp.dir("node_modules/.bin/folder");
  EXPECT_EQ(resolve_package_bin(tmp.path(), "folder"),
            std::unexpected(std::string("Is a directory (os error 21)")));

  EXPECT_EQ(resolve_package_bin(tmp.path(), "absent"),
            std::unexpected("npm binary 'absent' not found at " + (bin / "absent").string() +
                            ". Run onboarding to install it."));
}

TEST(NpmLog, CredentialsInArgumentsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:s3cret@npm.example.com/repo/", "https://***@npm.example.com/repo/"},
      {"https://npm.example.com/a@1", "https://npm.example.com/a@1"},
      {"--//npm.example.com/:_authToken=abc123", "--//npm.example.com/:_authToken=***"},
      {"pkg@latest", "pkg@latest"},
      {"--registry", "--registry"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_npm_arg(in), out) << in;
}

TEST(NpmPath, StripVerbatimPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\x)", R"(C:\x)"},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(C:\x)", R"(C:\x)"},
      {"/usr/lib/x.js", "/usr/lib/x.js"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in).string(), out) << in;
}

}  // namespace
}  // namespace qb::process::env
