// The guided installation's install road against real peers: the managed Node.js from a local
// release server (checksum failure included), an agent CLI through a fake npm, channel plugins
// from a local bare git repository through staging, cancel in the middle, and the check that
// times out.

#include "desktop/startkit/channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/plugins/registry.h"
#include "core/process/env/child_run.h"
#include "core/rt/runtime.h"
#include "core/runtimes/node_release_test_support.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "core/toolchain/runtime.h"
#include "core/util/sha256.h"
#include "desktop/startkit/commands.h"
#include "desktop/startkit/events_test_support.h"

namespace qb::desktop::startkit {
namespace {

namespace sk = qb::startkit;
using S = StartkitItemStatus;
using testing::Events;
using testing::in_order;

// npm as the guided installation meets it: "install <spec>" lays an agent CLI package out in the
// prefix; "install"/"ci" without a spec and "run build" build a plugin checkout, and a checkout
// whose package.json says "slow" waits in its install until it is ended.
constexpr const char* kRoadNpm = R"JS(
const fs = require('fs'), path = require('path');
const args = process.argv.slice(2);
if (args[0] === 'install' && args[1] && !args[1].startsWith('--')) {
  const spec = args[1];
  const name = spec.lastIndexOf('@') > 0 ? spec.slice(0, spec.lastIndexOf('@')) : spec;
  const bin = name === '@openai/codex' ? 'codex' : name.split('/').pop();
  const dir = path.join('node_modules', ...name.split('/'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0' }));
  fs.writeFileSync(path.join(dir, 'cli.js'), '#!/bin/sh\necho 1.0.0\n', { mode: 0o755 });
  fs.mkdirSync(path.join('node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(path.relative(path.join('node_modules', '.bin'), path.join(dir, 'cli.js')),
                 path.join('node_modules', '.bin', bin));
  console.log('added 1 package');
} else {
  const pkg = JSON.parse(fs.readFileSync('package.json', 'utf8'));
  if (args[0] === 'install' || args[0] === 'ci') {
    console.log('added 3 packages');
    if (pkg.slow) setTimeout(() => {}, 60000);
  } else if (args[0] === 'run' && args[1] === 'build') {
    fs.mkdirSync('dist', { recursive: true });
    fs.writeFileSync('dist/index.js', '// built\n');
  }
}
)JS";

// Catalog entries carry this URL, but the git settings made in SetUp rewrite it to the local bare
// repository.
constexpr std::string_view kRepoUrl = "https://github.com/quillbay-test/channel";

// The guided installation's road on a fresh data folder: the managed Node.js from a local release
// server, an agent CLI through npm, channel plugins from a local bare repository through staging.
class StartkitInstallRoadTest : public agents::install::testing::NpmDataDirTest {
 protected:
  // The environment has to be complete before the first git call, because the helper below runs
  // git with `env_map_`. The same map is later given to the runs as their npm environment, so both
  // see the same git settings.
  void SetUp() override {
    NpmDataDirTest::SetUp();
    env_map_ = agents::install::testing::install_fake_npm(npm_home_, kRoadNpm);
    // HOME in the temporary folder keeps the developer's own git configuration out, and the next
    // line does the same for the system-wide one.
    env_map_["HOME"] = repo_.path().string();
    env_map_["GIT_CONFIG_NOSYSTEM"] = "1";
    // Git reads this many extra settings from numbered KEY/VALUE pairs. The one pair here is an
    // "insteadOf" rule: a URL that begins with the value is fetched from the path named in the
    // key.
    env_map_["GIT_CONFIG_COUNT"] = "1";
    env_map_["GIT_CONFIG_KEY_0"] = "url." + (repo_.path() / "channel.git").string() + ".insteadOf";
    env_map_["GIT_CONFIG_VALUE_0"] = std::string(kRepoUrl);
    git({"init", "--quiet", source().string()}, repo_.path());
  }

  std::filesystem::path source() const { return repo_.path() / "source"; }

  // The name and mail are passed on the command line because the replaced HOME has no
  // configuration to supply them, and a commit needs both. A failed assertion returns from this
  // helper only; the calling code goes on.
  void git(std::vector<std::string> args, const std::filesystem::path& cwd) {
    std::vector<std::string> all{"-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    auto ran =
        process::env::run_child_blocking({"git", all, env_map_, cwd}, std::chrono::seconds(30));
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(ran->exit_code, 0) << ran->err;
    // Holds the output of the latest command only, so a caller has to read it before it runs git
    // again.
    last_out_ = ran->out;
  }

  // Commits a channel plugin `id` to the repository and publishes it; answers its catalog entry.
  resources::PluginDef publish(const std::string& id, const std::string& name,
                               const std::string& package_json) {
    qb::testing::write_file(source() / "plugin.json",
                            R"({"id":")" + id + R"(","name":")" + name +
                                R"(","version":"1.0.0","kind":"channel","runtime":"node",)"
                                R"("entry":"dist/index.js"})");
    qb::testing::write_file(source() / "package.json", package_json);
    git({"add", "-A"}, source());
    git({"commit", "--quiet", "-m", id}, source());
    // The bare copy is made anew for each plugin, as git refuses to clone into a folder that is
    // not empty. Commits pile up in the source repository, so a revision published earlier is
    // still contained in the new copy.
    std::filesystem::remove_all(repo_.path() / "channel.git");
    git({"clone", "--quiet", "--bare", source().string(), (repo_.path() / "channel.git").string()},
        repo_.path());
    // Lets a client fetch a commit by its hash even when no branch points at it. After "road" and
    // then "slow" are published, the revision of "road" is only an ancestor of the branch tip and
    // still has to be fetchable.
    git({"config", "uploadpack.allowAnySHA1InWant", "true"}, repo_.path() / "channel.git");
    git({"rev-parse", "HEAD"}, source());
    resources::PluginDef def;
    def.id = id;
    def.kind = "channel";
    def.name = name;
    def.github = std::string(kRepoUrl);
    // rev-parse prints the 40 hex digits of the hash and a newline; the cut leaves the newline
    // out.
    def.revision = last_out_.substr(0, 40);
    return def;
  }

  // Puts a fixed manifest head before `items`, with both Node.js addresses pointing at the local
  // server. The platform is set to "linux", so detect scripts are chosen by that key. `root_`
  // takes the place of the program's resource folder and `root()` that of the data folder.
  CheckContext road_context(const std::string& items) {
    const std::string head = R"(
[startkit]
id = "t"
name = "T"
schema = 1
version = "1"
[runner]
default_timeout_secs = 60
[sources.global]
label = "G"
node_index = ")" + server_.url("/dist/index.json") +
                             R"("
node_dist = ")" + server_.url("/dist") +
                             R"("
npm_registry = ""
)";
    auto manifest = sk::parse_manifest(head + items);
    EXPECT_TRUE(manifest) << manifest.error();
    return CheckContext{*manifest, sk::script_paths(root_.path(), root()), "linux"};
  }

  // Every run gets a cancel flag of its own, so a cancelled run leaves no trace in a later one.
  // The catalog is handed over here, which is why the tests publish their plugins before they
  // build the run.
  RunContext road_run(std::string id, CheckContext ctx, const std::string& choices) {
    RunContext run{events_.emitter(),
                   {},
                   nullptr,
                   std::move(id),
                   std::make_shared<std::atomic<bool>>(false),
                   {},
                   InstallOptions{},
                   std::move(ctx)};
    run.choices = *sk::read_choices(*json::parse(choices));
    run.install.npm_env = env_map_;
    // The local server speaks TLS, so the Node.js download has to be told which authority file to
    // accept.
    run.install.node.download.ca_file = server_.ca_file();
    run.install.plugin_catalog = catalog_;
    return run;
  }

  // Puts the run's id and its cancel flag into the registry through which the cancel command finds
  // it. It has to come before the run is moved into its task, since it reads both from the run.
  void register_run(const RunContext& run) {
    runs_.replace(std::make_shared<sk::RunHandle>(sk::RunHandle{run.run_id, run.cancel}));
  }

  qb::testing::TempDir root_{"startkit-root"};
  rt::Runtime runtime_;
  Events events_;
  sk::RunRegistry runs_;
  qb::testing::TempDir repo_{"startkit-repo"};
  qb::testing::TempDir npm_home_{"startkit-npm"};
  process::env::EnvMap env_map_;
  std::string last_out_;
  std::vector<resources::PluginDef> catalog_;
  // Declared after `runtime_` because it is built on it. Members are destroyed in reverse order,
  // so the server goes while its runtime still exists.
  qb::testing::HttpServer server_{runtime_, {.tls = true}};
};

// Both the agent CLI and the plugins depend on Node.js, so the checksum test can use the same
// items to show that a failed Node.js holds back everything behind it.
constexpr const char* kRoadItems = R"(
[[items]]
id = "essentials.node"
label = "Node.js"
include_if = ["always"]
min_version = "22.0.0"

[[items]]
id = "essentials.git"
label = "Git"
include_if = ["always"]

[[items]]
id = "agents.codex.cli"
label = "Codex CLI"
include_if = ["always"]
depends_on = ["essentials.node"]

[[items]]
id = "channels.plugins"
label = "Channel plugins"
kind = "builtin_channel_plugins"
include_if = ["always"]
depends_on = ["essentials.node", "essentials.git"]
)";

// Goes the whole way from plan and scan to a finished run, then runs the same choices a second
// time to show that finished work is recognised and not repeated.
TEST_F(StartkitInstallRoadTest, APortableRunInstallsNodeTheAgentCliAndAChannelPlugin) {
  const std::string choices =
      R"({"agents":["codex"],"channels":["road"],"toolchainMode":"managed",)"
      R"("portableToolchain":true})";
  // The plan and the scan of the built-in manifest: the managed Node.js is offered for install.
  auto plan = plan_command(*json::parse(choices));
  ASSERT_TRUE(plan) << plan.error();
  const auto planned = plan->at("itemIds").get<std::vector<std::string>>();
  EXPECT_TRUE(in_order(planned, {"essentials.node", "agents.codex.cli", "channels.plugins"}))
      << ::testing::PrintToString(planned);
  // The scan reads the built-in manifest, not the one from road_context, and finds no managed
  // Node.js in the data folder yet.
  auto scanned = runtime_.block_on(scan_command(nullptr, *json::parse(choices), events_.emitter()));
  ASSERT_TRUE(scanned) << scanned.error();
  const auto& node_report = scanned->at("reports")[0];
  EXPECT_EQ(node_report.at("id"), "essentials.node");
  EXPECT_EQ(node_report.at("status"), "missing");
  EXPECT_EQ(node_report.at("actions"), json::Json::array({"install"}));
  events_.clear();

  // The settings are cached, so the cache is dropped after the file is written; otherwise values
  // read earlier could still apply.
  write_settings(R"({"startkit": {"portable_toolchain": true}})");
  config::clear_settings_cache();
  const auto tarball = runtimes::testing::node_tarball(runtimes::testing::kLtsVersion);
  // The listed checksum is computed from the very bytes that are served, so verification passes
  // and the run can reach the extracting step.
  runtimes::testing::serve_node_release(server_, tarball, util::sha256_hex(tarball));
  catalog_.push_back(publish("road", "Road", R"({"name":"road"})"));
  RunContext run = road_run("road-run", road_context(kRoadItems), choices);
  register_run(run);
  runtime_.block_on(run_task(std::move(run), runs_));

  const auto lines = events_.lines();
  EXPECT_TRUE(in_order(lines,
                       {
                           "essentials.node running Installing Quillbay portable Node.js",
                           "essentials.node running Downloading Node.js v22.12.0",
                           "essentials.node running Verifying Node.js archive",
                           "essentials.node running Extracting Node.js v22.12.0",
                           "essentials.node ok Managed Node.js v22.12.0 is ready",
                           "agents.codex.cli running Installing Codex CLI",
                           "agents.codex.cli ok Codex CLI selected from Quillbay npm",
                           "channels.plugins.road running Installing Road plugin",
                           "channels.plugins.road running Running: npm install",
                           "channels.plugins.road ok Plugin is installed",
                           "channels.plugins ok Channel plugins are ready",
                           "complete road-run complete",
                       }))
      << ::testing::PrintToString(lines);
  // A run closes with exactly one "complete" line, whatever number of items it had.
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("complete"); }),
      1);
  EXPECT_EQ(toolchain::installed_node(), root() / "runtime/node/versions/v22.12.0/bin/node");
  ASSERT_TRUE(plugins::find_channel_plugin("road").has_value());
  // No staging folder is left beside the plugin.
  for (const auto& e : std::filesystem::directory_iterator(plugins::plugins_dir()))
    EXPECT_EQ(e.path().filename().string().find(".plugin."), std::string::npos) << e.path();

  // Again: everything is there, nothing is downloaded or built.
  events_.clear();
  // Taken before the second run so that the comparison below counts only what that run adds: with
  // 5 requests here, 6 are expected afterwards.
  const auto requests = server_.requests().size();
  RunContext again = road_run("again", road_context(kRoadItems), choices);
  register_run(again);
  runtime_.block_on(run_task(std::move(again), runs_));
  // The lower-case "road" is the plugin's id: the line for a ready plugin is built from the id,
  // while the messages of an installation use the catalog name "Road".
  EXPECT_TRUE(in_order(events_.lines(), {"channels.plugins.road ok road plugin already installed",
                                         "channels.plugins ok Channel plugins are ready",
                                         "complete again complete"}))
      << ::testing::PrintToString(events_.lines());
  EXPECT_EQ(server_.requests().size(), requests + 1);  // the release index only
}

TEST_F(StartkitInstallRoadTest, AWrongChecksumIsReportedAndNothingIsSwappedIn) {
  const auto tarball = runtimes::testing::node_tarball(runtimes::testing::kLtsVersion);
  // As long as a real SHA-256 in hex, so the run fails on the comparison and not on the form of
  // the listed value.
  const std::string listed(64, 'a');
  runtimes::testing::serve_node_release(server_, tarball, listed);
  RunContext run = road_run("sum", road_context(kRoadItems),
                            R"({"agents":["codex"],"channels":["road"],"portableToolchain":true})");
  register_run(run);
  runtime_.block_on(run_task(std::move(run), runs_));
  // The whole list is compared, which also proves what is absent: no extracting line, and no
  // "running" line for the items that depend on Node.js.
  EXPECT_EQ(events_.lines(),
            (std::vector<std::string>{
                "essentials.node running Installing Quillbay portable Node.js",
                "essentials.node running Downloading Node.js v22.12.0",
                "essentials.node error checksum mismatch for node-v22.12.0-linux-x64.tar.gz: "
                "expected " +
                    listed + ", got " + util::sha256_hex(tarball),
                "agents.codex.cli skipped Skipped because a dependency is not ready",
                "channels.plugins skipped Skipped because a dependency is not ready",
                "complete sum error",
            }));
  // Only the empty folders may remain, neither the downloaded archive nor a partly unpacked
  // version.
  EXPECT_EQ(qb::testing::tree_of(root() / "runtime"),
            (std::vector<std::string>{"node/", "node/versions/"}));
}

// Runs the plugins item alone, without dependencies, so that its own outcomes decide how the run
// ends. The cases come first, then a cancel while a plugin is being built.
TEST_F(StartkitInstallRoadTest, PluginOutcomesAndACancelInTheMiddle) {
  const std::string items = R"(
[[items]]
id = "channels.plugins"
label = "Channel plugins"
kind = "builtin_channel_plugins"
include_if = ["always"]
)";
  // Only "road" has an entry, so "ghost" in the cases below is an id that no catalog knows.
  catalog_.push_back(publish("road", "Road", R"({"name":"road"})"));
  struct Case {
    std::string name;
    std::string choices;
    std::vector<std::string> skipped;
    std::vector<std::string> lines;
  };
  // A skipped item still lets the run end as "complete", while one failed plugin turns it into
  // "error". In the last case the unknown id stands first, so the lines of "road" prove that the
  // loop goes on after a failure.
  const Case cases[] = {
      {"none chosen",
       R"({})",
       {},
       {"channels.plugins skipped No channel plugins selected", "complete r complete"}},
      {"all skipped",
       R"({"channels":["road","ghost"]})",
       {"channels.plugins.road", "channels.plugins.ghost"},
       {"channels.plugins.road skipped Skipped for now",
        "channels.plugins.ghost skipped Skipped for now",
        "channels.plugins skipped All selected channel plugins were skipped",
        "complete r complete"}},
      {"an unknown one fails alone",
       R"({"channels":["ghost","road"]})",
       {},
       {"channels.plugins.ghost error channel plugin 'ghost' not found in registry",
        "channels.plugins.road running Installing Road plugin",
        "channels.plugins.road ok Plugin is installed",
        "channels.plugins error 1 of 2 channel plugins failed to install", "complete r error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // Without this a plugin installed by an earlier pass would be reported as already installed
    // and its "Installing" line would not come.
    std::filesystem::remove_all(plugins::plugins_dir());
    RunContext run = road_run("r", road_context(items), c.choices);
    // The skip set holds progress ids such as "channels.plugins.road", not bare plugin ids,
    // because that is the form the installer looks up.
    run.skipped.insert(c.skipped.begin(), c.skipped.end());
    register_run(run);
    runtime_.block_on(run_task(std::move(run), runs_));
    std::vector<std::string> closing;
    // Keeps the closing lines and the opening "Installing Road plugin" line. Build output is left
    // out: "channels.plugins.road running Running: npm install" contains " running " and does not
    // end in " plugin".
    for (const auto& line : events_.lines())
      if (line.find(" running ") == std::string::npos || line.ends_with(" plugin"))
        closing.push_back(line);
    EXPECT_EQ(closing, c.lines);
  }
  // The events are cleared at the start of each case, so these belong to the last one, in which
  // "ghost" failed.
  const auto last_events = events_.all();
  const auto ghost = std::ranges::find_if(
      last_events, [](const auto& e) { return e.second.at("id") == "channels.plugins.ghost"; });
  ASSERT_NE(ghost, last_events.end());
  // With no catalog entry there is no name to show, so the id serves as the label.
  EXPECT_EQ(ghost->second.at("label"), "ghost");

  // A cancel while the first plugin builds ends it; the next one gets no event and the item
  // counts as cancelled.
  events_.clear();
  // The last case left "road" installed; both plugins have to start out missing here.
  std::filesystem::remove_all(plugins::plugins_dir());
  catalog_.push_back(publish("slow", "Slow", R"({"name":"slow","slow":true})"));
  // "slow" comes first, so the cancel arrives while "road" is still waiting for its turn.
  RunContext run = road_run("c", road_context(items), R"({"channels":["slow","road"]})");
  register_run(run);
  // Started in the background, because this thread has to watch the events and cancel while the
  // run is under way.
  auto task = runtime_.spawn(run_task(std::move(run), runs_));
  // This output shows that the npm child is really running. The fake npm then stays alive for up
  // to 60000 ms, which leaves ample time for the cancel to land in the middle of the install.
  ASSERT_TRUE(qb::testing::eventually(
      [&] { return events_.has_line("channels.plugins.slow running stdout: added 3 packages"); }));
  cancel_install_command(runs_);
  ASSERT_TRUE(qb::testing::eventually([&] { return events_.has_line("complete c cancelled"); }));
  const auto lines = events_.lines();
  // The interrupted plugin closes with an error line of its own, yet the item is "skipped": the
  // flag is seen before "road" starts, and that ends the loop before failures are counted.
  EXPECT_TRUE(in_order(lines, {"channels.plugins.slow running Installing Slow plugin",
                               "channels.plugins.slow error install cancelled",
                               "channels.plugins skipped Cancelled", "complete c cancelled"}))
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("channels.plugins.road")) << line;
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("complete"); }),
      1);
  EXPECT_FALSE(std::filesystem::exists(plugins::plugins_dir() / "slow"));
  for (const auto& e : std::filesystem::directory_iterator(plugins::plugins_dir()))
    EXPECT_EQ(e.path().filename().string().find(".plugin."), std::string::npos) << e.path();
}

// Checks the same item twice with an unreachable minimum version. Only the portable choice
// differs, and it decides whether the detect script or the managed toolchain answers.
TEST_F(StartkitInstallRoadTest, AnOldSystemNodeOffersThePortableToolchain) {
  auto loaded = load_check_context();
  ASSERT_TRUE(loaded) << loaded.error();
  // A copy, so the raised minimum does not alter the loaded manifest.
  sk::StartkitItem node = *loaded->manifest.find_item("essentials.node");
  node.min_version = "999.0.0";  // newer than any Node.js on this computer
  auto report = runtime_.block_on(check_item(*loaded, node, nullptr, {}));
  EXPECT_EQ(report.status, S::Blocked);
  EXPECT_EQ(report.actions, std::vector<std::string>{"manual"});
  // The first sentence is the manual guidance; the offer is appended by check_item after a single
  // space.
  EXPECT_EQ(report.message, "Install Node.js 999.0.0 or newer with npm, then scan again. " +
                                std::string(kPortableNodeOffer));
  // With the portable toolchain chosen the managed Node.js is offered for install instead.
  sk::StartkitChoices portable;
  portable.portable_toolchain = true;
  auto managed = runtime_.block_on(check_item(*loaded, node, nullptr, portable));
  EXPECT_EQ(managed.status, S::Missing);
  EXPECT_EQ(managed.actions, std::vector<std::string>{"install"});
}

// Uses a script that leaves a background child behind, so ending the shell alone would not be
// enough to pass.
TEST_F(StartkitInstallRoadTest, ACheckThatTimesOutEndsItsScriptAndTheScriptsChildren) {
  // The shell writes down the pid of its 30-second sleep and then waits for it, so the script runs
  // far beyond the limit unless it is ended.
  root_.script("detect-forks.sh",
               "sleep 30 &\necho $! > \"$STARTKIT_CACHE_DIR/child.pid\"\nwait\n");
  auto ctx = std::make_shared<const CheckContext>(road_context(R"(
[[items]]
id = "forks"
label = "Forks"
[items.detect]
linux = "detect-forks.sh"
)"));
  // The second pass shows that a scan which timed out does not get in the way of the next one.
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    const auto pid_file = root() / "cache" / "startkit" / "child.pid";
    // Removed so that the second pass cannot read the pid of the first pass's child.
    std::filesystem::remove(pid_file);
    // 500 ms against a sleep of 30 s makes the timeout certain, while the script normally has time
    // to write its pid file.
    auto reports = runtime_.block_on(
        scan_items_in(ctx, std::chrono::milliseconds(500), nullptr, {}, {"forks"}));
    ASSERT_TRUE(reports) << reports.error();
    // A timeout is an ordinary report of the item; the scan as a whole still succeeds.
    EXPECT_EQ((*reports)[0].message, "Check timed out");
    ASSERT_TRUE(qb::testing::eventually([&] { return std::filesystem::exists(pid_file); }));
    const auto pid = static_cast<pid_t>(std::stol(qb::testing::read_file(pid_file)));
    // The pid is that of the background sleep, not of the shell, so this proves that the script's
    // children are ended too.
    EXPECT_TRUE(qb::testing::ended_within(pid)) << pid;
  }
}

}  // namespace
}  // namespace qb::desktop::startkit
