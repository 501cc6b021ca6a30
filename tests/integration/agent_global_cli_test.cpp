// Global npm installs of agent CLIs against a fake npm: "npm install -g" in the data directory,
// then "npm prefix -g" and the user's PATH.

#include "core/agents/install/global_cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/log/log.h"
#include "core/process/env/login_path.h"
#include "core/testing/files.h"

namespace qb::agents::install {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// npm's global install and "npm prefix -g". Every call is recorded in <cwd>/npm-calls.log.
// FAKE_PREFIX_MODE "fail" and "blank" make the prefix query fail or print only blank lines;
// otherwise it prints FAKE_GLOBAL_PREFIX between blank lines and padding.
constexpr const char* kFakeGlobalNpm = R"JS(
const fs = require('fs');
const args = process.argv.slice(2);
fs.appendFileSync('npm-calls.log', JSON.stringify(args) + '\n');
if (args[0] === 'prefix') {
  const mode = process.env.FAKE_PREFIX_MODE || '';
  if (mode === 'fail') {
    process.stderr.write('  npm ERR! no prefix \n');
    process.exitCode = 7;
  } else if (mode === 'blank') {
    process.stdout.write('\n   \r\n');
  } else {
    process.stdout.write('\n \t\r\n  ' + process.env.FAKE_GLOBAL_PREFIX + '  \r\n/second/line\n');
  }
} else if (args[2].includes('broken')) {
  process.stderr.write('  npm ERR! 404 ' + args[2] + ' \n');
  process.exitCode = 1;
} else {
  console.log('added 1 package');
}
)JS";

// Runs the whole global install against a scripted npm and compares the traces it leaves: the
// returned output or error, the npm commands logged, the folders handed to the PATH updater and
// the progress lines. The steps build on each other: npm installs, npm is asked for its prefix,
// that folder goes to the updater, and only then is it reported as added. The updater is a member
// that tests swap before calling install. The npm log grows with each install, so a test looping
// over cases clears it first.
class AgentGlobalCli : public testing::NpmDataDirTest {
 protected:
  std::expected<NpmInstallOutput, InstallError> install(const std::string& spec,
                                                        process::env::EnvMap env,
                                                        CancelFlag cancel = nullptr) {
    GlobalCliOptions options;
    options.env = std::move(env);
    // The updater is copied at each call, so a test that replaces add_to_path_ affects the
    // installs made after that.
    options.add_to_user_path = add_to_path_;
    ProgressFn progress = [this](std::string_view line) { reported_.emplace_back(line); };
    return runtime_.block_on(install_global_cli(spec, progress, cancel, std::move(options)));
  }

  // npm's environment with `extra` variables.
  process::env::EnvMap npm_env(const process::env::EnvMap& extra = {}) const {
    auto env = npm_env_;
    // Inserting into a map keeps the entries already there: extra can add FAKE_PREFIX_MODE but
    // can't replace FAKE_GLOBAL_PREFIX.
    env.insert(extra.begin(), extra.end());
    return env;
  }

  // The fake writes its log to a relative path, so these lines are found only if npm ran in
  // root().
  Strings npm_calls() const { return qb::testing::read_lines(root() / "npm-calls.log"); }

  qb::testing::TempDir tmp_{"global-cli"};
  const fs::path global_ = tmp_.dir("npm-global");
  // Uses tmp_ and global_, so it must stay declared after both: members are initialised in
  // declaration order.
  process::env::EnvMap npm_env_ = [this] {
    auto env = testing::install_fake_npm(tmp_, kFakeGlobalNpm);
    env["FAKE_GLOBAL_PREFIX"] = global_.string();
    return env;
  }();
  // Records the folders it is asked to add to PATH.
  Strings added_;
  std::function<std::expected<void, std::string>(const fs::path&)> add_to_path_ =
      [this](const fs::path& folder) -> std::expected<void, std::string> {
    added_.push_back(folder.string());
    return {};
  };
  Strings reported_;
  // Declared last, so it is destroyed before the vectors that the callbacks write to.
  rt::Runtime runtime_;
};

TEST_F(AgentGlobalCli, InstallsGloballyThenPutsNpmsFolderOnThePath) {
  // The blanks around the address are trimmed before it becomes the --registry argument; the
  // prefix query does not carry it.
  env_.set("STARTKIT_NPM_REGISTRY", " https://registry.example/ ");
  log::CaptureSink logs;
  auto got = install("pi-acp", npm_env());
  ASSERT_TRUE(got) << got.error().chained();
  EXPECT_EQ(got->stdout_text, "added 1 package\n");
  EXPECT_EQ(npm_calls(),
            (Strings{R"(["install","-g","pi-acp@latest","--registry","https://registry.example/"])",
                     R"(["prefix","-g"])"}));
  // The fake prints an empty line, a line of whitespace, the padded folder and then /second/line:
  // the first line with text counts, trimmed.
  EXPECT_EQ(added_, Strings{global_.string()});
  EXPECT_EQ(reported_,
            (Strings{"stdout: added 1 package", "Added " + global_.string() + " to user PATH"}));
  Strings lines;
  for (const auto& r : logs.records())
    if (r.target == "common::agent::install") lines.push_back(r.message);
  EXPECT_EQ(lines, (Strings{"[agent] installing global npm CLI: pi-acp@latest",
                            "[agent] installed global npm CLI pi-acp@latest"}));
}

TEST_F(AgentGlobalCli, OnlyASpecWithoutVersionGetsLatest) {
  const std::pair<std::string, std::string> cases[] = {
      {"@scope/tool", "@scope/tool@latest"},
      {"  @scope/tool@1.2.3 ", "@scope/tool@1.2.3"},
      {"pi-acp@^0.0.27", "pi-acp@^0.0.27"},
  };
  for (const auto& [spec, installed] : cases) {
    fs::remove(root() / "npm-calls.log");
    ASSERT_TRUE(install(spec, npm_env())) << spec;
    EXPECT_EQ(npm_calls().front(), R"(["install","-g",")" + installed + R"("])") << spec;
  }
}

TEST_F(AgentGlobalCli, Failures) {
  const auto refuse = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected("updating user PATH failed: read-only profile");
  };
  struct Case {
    std::string label;
    std::string spec;
    process::env::EnvMap env;
    Strings chain;
    std::size_t npm_calls;  // how many npm commands ran
    bool path_refused = false;
  };
  // The call count shows how far each install got: a failed install leaves one npm call because
  // the prefix is never asked for, a failed or blank prefix query leaves two, and the refusal
  // comes after both. npm's padded error text is trimmed in the message.
  const Case cases[] = {
      {"install exits 1",
       "broken",
       npm_env(),
       {"npm install -g broken@latest failed: npm ERR! 404 broken@latest"},
       1},
      {"prefix exits 7",
       "pi-acp",
       npm_env({{"FAKE_PREFIX_MODE", "fail"}}),
       {"npm prefix -g failed: npm ERR! no prefix"},
       2},
      {"prefix prints blank lines",
       "pi-acp",
       npm_env({{"FAKE_PREFIX_MODE", "blank"}}),
       {"npm prefix -g returned no output"},
       2},
      {"PATH update refused",
       "pi-acp",
       npm_env(),
       {"adding " + global_.string() + " to user PATH",
        "updating user PATH failed: read-only profile"},
       2,
       true},
  };
  for (const auto& c : cases) {
    fs::remove(root() / "npm-calls.log");
    added_.clear();
    reported_.clear();
    // Stays in place for the cases that follow, so the refused case has to be the last one.
    if (c.path_refused) add_to_path_ = refuse;
    auto got = install(c.spec, c.env);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().chain(), c.chain) << c.label;
    EXPECT_EQ(npm_calls().size(), c.npm_calls) << c.label;
    // The refusing updater records nothing, so for that case the check on the progress lines is
    // the one that counts.
    EXPECT_TRUE(added_.empty()) << c.label;
    for (const auto& line : reported_) EXPECT_FALSE(line.starts_with("Added ")) << c.label;
  }
}

TEST_F(AgentGlobalCli, NoNpmRunsWithoutNodeOrWhenCancelled) {
  const std::atomic<bool> raised{true};
  // The search path holds one empty folder, so node can't be found there; only the outer message
  // is compared, not the cause.
  auto no_node = install("pi-acp", {{"PATH", tmp_.dir("empty").string()}});
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().message(), "running npm install -g pi-acp@latest");

  auto cancelled = install("pi-acp", npm_env(), &raised);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().chain(),
            (Strings{"running npm install -g pi-acp@latest", "install cancelled"}));
  // The code lets a caller tell a cancellation from a failure without reading the text.
  EXPECT_EQ(cancelled.error().code(), std::errc::interrupted);
  EXPECT_TRUE(added_.empty());
}

TEST_F(AgentGlobalCli, TheDataDirectoryMustBeCreatable) {
  // A folder can't be created below a regular file, whatever the user's permissions.
  const auto file = tmp_.file("not-a-folder", "x");
  env_.set("QUILLBAY_DATA_DIR", (file / "data").string());
  auto got = install("pi-acp", npm_env());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "creating " + (file / "data").string());
}

// The PATH already lists npm's folder in other letter case and with a trailing "/": the profile
// is left alone, and the folder is still reported as added.
TEST_F(AgentGlobalCli, AFolderAlreadyOnThePathIsReportedAndLeftAlone) {
  const auto profile = tmp_ / "home" / ".profile";
  std::string listed = global_.string() + "/";
  for (auto& ch : listed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  add_to_path_ = [&](const fs::path& folder) {
    return process::env::add_to_user_path_in(folder, profile, "/usr/bin:" + listed);
  };
  auto got = install("pi-acp", npm_env());
  ASSERT_TRUE(got) << got.error().chained();
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(reported_.back(), "Added " + global_.string() + " to user PATH");
}

}  // namespace
}  // namespace qb::agents::install
