// Installing a catalog plugin with the real git against a local bare repository (the catalog's
// repository address is rewritten to it through git's own configuration variables) and a fake
// npm-cli.js run by the real node: the logged steps, npm ci with a lock file, the checks of the
// checkout and the build, and the staged swap that keeps a working install on failure.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/plugins/registry.h"
#include "core/process/env/child_run.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/plugin_install/plugin_install.h"

namespace qb::desktop::plugin_install {
namespace {

// npm as far as a plugin build needs it: "install"/"ci" note their arguments and fail when the
// package asks for it; "run build" writes the entry file unless the package says not to.
constexpr const char* kFakeNpm = R"JS(
const fs = require('fs');
const args = process.argv.slice(2);
fs.appendFileSync('../npm-calls.log', JSON.stringify(args) + '\n');
const pkg = JSON.parse(fs.readFileSync('package.json', 'utf8'));
if (args[0] === 'install' || args[0] === 'ci') {
  if (pkg.failInstall) {
    console.log('resolving packages');
    process.stderr.write('npm ERR! could not resolve\n');
    process.exit(1);
  }
  console.log('added 3 packages');
} else if (args[0] === 'run' && args[1] === 'build') {
  if (!pkg.noBuild) {
    fs.mkdirSync('dist', { recursive: true });
    fs.writeFileSync('dist/index.js', '// built\n');
  }
}
)JS";

constexpr std::string_view kRepoUrl = "https://github.com/quillbay-test/demo";

class PluginInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = agents::install::testing::install_fake_npm(npm_home_, kFakeNpm);
    env_["HOME"] = tmp_.path().string();
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    env_["GIT_CONFIG_COUNT"] = "1";
    env_["GIT_CONFIG_KEY_0"] = "url." + bare().string() + ".insteadOf";
    env_["GIT_CONFIG_VALUE_0"] = std::string(kRepoUrl);
    git({"init", "--quiet", source().string()}, tmp_.path());
  }

  std::filesystem::path source() const { return tmp_.path() / "source"; }
  std::filesystem::path bare() const { return tmp_.path() / "demo.git"; }
  std::filesystem::path target() const { return data_.path() / "plugins" / "demo"; }

  std::string git(std::vector<std::string> args, const std::filesystem::path& cwd) {
    std::vector<std::string> all{"-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = process::env::run_child_blocking({"git", all, env_, cwd}, std::chrono::seconds(30));
    EXPECT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    return ran->out;
  }
  // Commits `files` (path, content) to the source and publishes it; answers the commit id.
  std::string commit(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) qb::testing::write_file(source() / path, content);
    git({"add", "-A"}, source());
    git({"commit", "--quiet", "--allow-empty", "-m", "plugin"}, source());
    std::filesystem::remove_all(bare());
    git({"clone", "--quiet", "--bare", source().string(), bare().string()}, tmp_.path());
    git({"config", "uploadpack.allowAnySHA1InWant", "true"}, bare());
    std::string id = git({"rev-parse", "HEAD"}, source());
    return id.substr(0, 40);
  }
  std::string manifest(std::string_view id = "demo") const {
    return fmt::format(R"({{"id":"{}","name":"Demo","version":"1.0.0","kind":"channel",)"
                       R"("runtime":"node","entry":"dist/index.js"}})",
                       id);
  }
  resources::PluginDef entry(std::string revision, std::vector<std::string> steps = {}) const {
    resources::PluginDef def;
    def.id = "demo";
    def.kind = "channel";
    def.name = "Demo";
    def.github = std::string(kRepoUrl);
    def.revision = std::move(revision);
    def.install_steps = std::move(steps);
    return def;
  }
  std::expected<PluginInstallResult, InstallError> install(resources::PluginDef def) {
    InstallHooks hooks;
    hooks.env = env_;
    hooks.command_limit = std::chrono::seconds(60);
    return runtime_.block_on(install_plugin_entry(std::move(def), hooks));
  }
  std::vector<std::string> npm_calls() const {
    std::vector<std::string> out;
    const auto log = data_.path() / "plugins" / "npm-calls.log";
    if (std::filesystem::exists(log)) out = qb::testing::read_lines(log);
    return out;
  }
  // The plugins folder holds nothing but the plugin (and the fake npm's log).
  std::vector<std::string> plugins_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data_.path() / "plugins"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  qb::testing::TempDir tmp_{"plugin-install"};
  qb::testing::TempDir data_{"plugin-install-data"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  qb::testing::ScopedEnv registry_env_{"STARTKIT_NPM_REGISTRY", std::nullopt};
  qb::testing::ScopedEnv registry_env2_{"QUILLBAY_NPM_REGISTRY", std::nullopt};
  qb::testing::TempDir npm_home_{"plugin-install-npm"};
  process::env::EnvMap env_;
  rt::Runtime runtime_;
};

TEST_F(PluginInstallTest, ThePinnedRevisionIsCheckedOutBuiltAndSwappedIn) {
  const auto revision = commit(
      {{"plugin.json", manifest()}, {"package.json", R"({"name":"demo","version":"1.2.0"})"}});
  auto result = install(entry(revision));
  ASSERT_TRUE(result.has_value()) << result.error().chained();
  EXPECT_EQ(json::to_compact(to_json(*result)),
            json::to_compact(json::Json{{"success", true},
                                        {"message", "Plugin 'demo' installed successfully"},
                                        {"actualPluginId", "demo"},
                                        {"logs", result->logs}}));
  const std::vector<std::string> expected{
      "Preparing plugin checkout",
      "Configuring catalog source",
      "Fetching catalog revision " + revision,
      "Checking out pinned plugin revision",
      "Running: npm install",
      "npm install stdout:\nadded 3 packages",
      "Running: npm run build",
      "Installed catalog revision " + revision,
  };
  std::vector<std::string> steps;
  for (const auto& line : result->logs)
    if (!line.starts_with("git ")) steps.push_back(line);  // git's own output sections vary
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(npm_calls(), (std::vector<std::string>{R"(["install"])", R"(["run","build"])"}));
  EXPECT_TRUE(std::filesystem::exists(target() / "dist" / "index.js"));
  auto installed = plugins::find_channel_plugin("demo");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(plugins::plugin_effective_version(*installed), "1.2.0");
  EXPECT_EQ(plugins_entries(), (std::vector<std::string>{"demo", "npm-calls.log"}));
}

TEST_F(PluginInstallTest, ALockFileMeansNpmCiAndTheQqbotDependencySkipsScripts) {
  const auto revision =
      commit({{"plugin.json", manifest()},
              {"package.json",
               R"({"name":"demo","peerDependencies":{"@tencent-connect/openclaw-qqbot":"1"}})"},
              {"package-lock.json", "{}"}});
  // A registry address with credentials reaches npm but never the log.
  registry_env_.set("STARTKIT_NPM_REGISTRY", "https://user:s3cret@127.0.0.1:9/");
  auto result = install(entry(revision));
  ASSERT_TRUE(result.has_value()) << result.error().chained();
  EXPECT_EQ(npm_calls()[0], R"(["ci","--legacy-peer-deps","--ignore-scripts","--registry",)"
                            R"("https://user:s3cret@127.0.0.1:9/"])");
  for (const auto& line : result->logs) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(std::find_if(result->logs.begin(), result->logs.end(),
                         [](const std::string& line) {
                           return line.starts_with(
                               "Running: npm ci --legacy-peer-deps --ignore-scripts --registry ");
                         }),
            result->logs.end());
}

TEST_F(PluginInstallTest, AFailedInstallKeepsTheWorkingPluginAndLeavesNoStaging) {
  const auto good = commit({{"plugin.json", manifest()}, {"package.json", R"({"name":"demo"})"}});
  ASSERT_TRUE(install(entry(good)).has_value());
  qb::testing::write_file(target() / "marker", "old");

  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> steps;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{{"plugin.json", manifest("other")}},
       {},
       "plugin manifest id 'other' does not match catalog id 'demo'"},
      {{{"plugin.json", manifest()}, {"package.json", R"({"name":"demo","failInstall":true})"}},
       {},
       "npm install failed: npm ERR! could not resolve\n"},
      {{{"package.json", R"({"name":"demo","noBuild":true})"}},
       {},
       "channel plugin install did not produce dist/index.js"},
      {{{"plugin.json", manifest()}},
       {"npm_install", "npm_build"},
       "plugin catalog entry must include git_clone"},
  };
  for (const auto& c : cases) {
    const auto revision = commit(c.files);
    auto result = install(entry(revision, c.steps));
    ASSERT_FALSE(result.has_value()) << c.failure;
    EXPECT_EQ(result.error().message(), c.failure);
    EXPECT_EQ(qb::testing::read_file(target() / "marker"), "old") << c.failure;
    EXPECT_EQ(plugins_entries(), (std::vector<std::string>{"demo", "npm-calls.log"})) << c.failure;
  }

  // A revision the repository does not have fails in the fetch.
  auto missing = install(entry(std::string(40, 'a')));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("git fetch failed: "))
      << missing.error().chained();
}

TEST_F(PluginInstallTest, ACheckoutOnlyEntryRunsNoNpm) {
  const auto revision =
      commit({{"plugin.json", manifest()}, {"dist/index.js", "// shipped built\n"}});
  auto result = install(entry(revision, {"git_clone"}));
  ASSERT_TRUE(result.has_value()) << result.error().chained();
  EXPECT_TRUE(npm_calls().empty());
  EXPECT_EQ(result->logs.back(), "Installed catalog revision " + revision);
}

}  // namespace
}  // namespace qb::desktop::plugin_install
