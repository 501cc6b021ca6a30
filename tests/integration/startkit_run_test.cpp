// The guided installation against real peers: its scripts run by sh (including the ones shipped
// with the program), the install run with its events, cancel and replacement, the concurrent
// checks under a time limit, and agent CLI and managed package installs through a fake npm.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/plugins/registry.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/startkit/checks.h"
#include "desktop/startkit/commands.h"
#include "desktop/startkit/events_test_support.h"
#include "desktop/startkit/script.h"

namespace qb::desktop::startkit {
namespace {

namespace sk = qb::startkit;
using S = StartkitItemStatus;
using Clock = std::chrono::steady_clock;

using testing::Events;

// Manifest text up to the first item; context() appends a test's [[items]] to it. The exact text
// "default_timeout_secs = 60" must stay, since context() searches for it. The redact key "token"
// turns "token=xyz" from a failing script into "token=***" in the reported message.
constexpr const char* kHead = R"(
[startkit]
id = "t"
name = "T"
schema = 1
version = "1"
[runner]
default_timeout_secs = 60
log_redact_keys = ["token"]
[sources.global]
label = "G"
node_index = "https://nodes.test/index.json"
node_dist = "https://nodes.test/dist"
npm_registry = "https://registry.test"
)";

// Fixture for runs against real sh scripts. A test builds a manifest with context(), wraps it in a
// RunContext, registers the run in runs_ and then hands it to run_task, whose events land in
// events_. Registering comes first because cancel and replacement work through the registry. root_
// is declared before runtime_, so the script folder outlives the runtime that uses it.
class StartkitRunTest : public agents::install::testing::NpmDataDirTest {
 protected:
  // Scripts answer with one JSON object on stdout. install-ok.sh prints a plain line before its
  // JSON, so the reader has to cope with ordinary output. install-fails.sh writes no JSON, just a
  // stderr line with a token to redact. The two slow scripts sleep 30 seconds, far longer than the
  // 5 and 10 second limits the tests assert, so finishing early proves that the script was not
  // waited for.
  void SetUp() override {
    NpmDataDirTest::SetUp();
    root_.script("detect-ok.sh", "echo '{\"status\":\"ok\",\"version\":\"1.0\"}'\n");
    root_.script("detect-missing.sh",
                 "echo '{\"status\":\"missing\",\"actions\":[\"install\"]}'\n");
    root_.script("install-ok.sh",
                 "echo installing\necho '{\"status\":\"ok\",\"version\":\"2.0\"}'\n");
    root_.script("install-fails.sh", "echo 'boom token=xyz' >&2\nexit 3\n");
    root_.script("install-slow.sh", "sleep 30\necho '{\"status\":\"ok\"}'\n");
    root_.script("detect-hangs.sh", "sleep 30\necho '{\"status\":\"ok\"}'\n");
  }

  // Parses kHead plus the given items into a manifest whose script timeout is timeout_secs. For
  // example, context("", 1) yields a manifest without items and "default_timeout_secs = 1".
  CheckContext context(const std::string& items, std::uint64_t timeout_secs = 60) {
    std::string text = kHead + items;
    const std::string from = "default_timeout_secs = 60";
    // The replacement has to happen on the text, before parsing. If kHead lost the searched words,
    // find would return npos and replace would throw std::out_of_range.
    text.replace(text.find(from), from.size(),
                 "default_timeout_secs = " + std::to_string(timeout_secs));
    auto manifest = sk::parse_manifest(text);
    EXPECT_TRUE(manifest) << manifest.error();
    // Scripts are looked up through root_, while root() is the data directory of the base fixture,
    // below which run_script creates its cache folder. The platform is fixed to "linux", so an
    // item with just a macos script counts as having none, whatever machine runs the test.
    return CheckContext{*manifest, sk::script_paths(root_.path(), root()), "linux"};
  }

  // Each call makes a new cancel flag, so cancelling one run does not touch another. Settings
  // default to null, which leaves config items unconfigured. Skipped items start out empty; a test
  // inserts them into run.skipped before the run is moved away.
  RunContext run_context(std::string run_id, CheckContext ctx, json::Json settings = nullptr) {
    RunContext run{events_.emitter(),
                   {},
                   std::move(settings),
                   std::move(run_id),
                   std::make_shared<std::atomic<bool>>(false),
                   {},
                   InstallOptions{},
                   std::move(ctx)};
    return run;
  }

  // Makes the run the current one in runs_, displacing an earlier one. The handle shares the run's
  // cancel flag, which is how a cancel through the registry reaches the running task. Call it
  // before std::move(run), because it reads the id and the flag from the run.
  std::shared_ptr<sk::RunHandle> register_run(const RunContext& run) {
    auto handle = std::make_shared<sk::RunHandle>(sk::RunHandle{run.run_id, run.cancel});
    runs_.replace(handle);
    return handle;
  }

  qb::testing::TempDir root_{"startkit-root"};
  rt::Runtime runtime_;
  Events events_;
  sk::RunRegistry runs_;
};

// One item per outcome: a gets installed, b depends on that success, c fails to install, d depends
// on the failure, e lacks its setting, f depends on e, and g has no script for linux.
constexpr const char* kRunItems = R"(
[[items]]
id = "a"
label = "A"
include_if = ["always"]
[items.detect]
linux = "detect-missing.sh"
[items.install]
linux = "install-ok.sh"

[[items]]
id = "b"
label = "B"
include_if = ["always"]
depends_on = ["a"]
[items.detect]
linux = "detect-ok.sh"

[[items]]
id = "c"
label = "C"
include_if = ["always"]
[items.detect]
linux = "detect-missing.sh"
[items.install]
linux = "install-fails.sh"

[[items]]
id = "d"
label = "D"
include_if = ["always"]
depends_on = ["c"]
[items.detect]
linux = "detect-ok.sh"

[[items]]
id = "e"
label = "E"
include_if = ["always"]
kind = "config"
settings_key = "x.y"

[[items]]
id = "f"
label = "F"
include_if = ["always"]
depends_on = ["e"]
[items.detect]
linux = "detect-ok.sh"

[[items]]
id = "g"
label = "G"
include_if = ["always"]
[items.detect]
macos = "detect-ok.sh"
)";

// Runs the whole plan in one go on the test thread, so the event list is complete when block_on
// returns.
TEST_F(StartkitRunTest, TheRunReportsEveryItemInPlanOrderAndAFailureSkipsOnlyItsDependents) {
  RunContext run = run_context("r1", context(kRunItems));
  register_run(run);
  runtime_.block_on(run_task(std::move(run), runs_));
  // An item that needs installing gives two lines, "running" and its result; one already present,
  // such as b, gives just the result. f still runs although e needs configuration, so that state
  // does not block dependents, unlike the error of c. In the final status the error of c outweighs
  // the missing setting of e.
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{
                                 "a running Installing A",
                                 "a ok",
                                 "b ok",
                                 "c running Installing C",
                                 "c error script did not emit JSON: boom token=***\n",
                                 "d skipped Skipped because a dependency is not ready",
                                 "e needs_config Needs configuration",
                                 "f ok",
                                 "g blocked No detect script for linux",
                                 "complete r1 error",
                             }));
  // Positions follow the list above: 0 is "a running", 1 is "a ok" and 5 is "d skipped".
  const auto all = events_.all();
  // Every event carries the run id; intermediate ones carry no report, closing ones their report.
  for (const auto& [name, payload] : all) EXPECT_EQ(payload.at("runId"), "r1") << name;
  EXPECT_TRUE(all[0].second.at("report").is_null());
  // Version 2.0 comes from install-ok.sh, which shows that the closing report is the installer's
  // answer and not that of the earlier detect script.
  EXPECT_EQ(all[1].second.at("report").at("version"), "2.0");
  EXPECT_EQ(all[5].second.at("report").at("status"), "skipped");
  // A finished run gives up its place in the registry, so a later cancel finds nothing to act on.
  EXPECT_FALSE(runs_.is_current("r1"));
}

// The same three items run twice with different skips and settings, to separate what the user
// chose to leave out from what is still missing.
TEST_F(StartkitRunTest, SkippedItemsAndConfiguredSettingsDecideTheFinalStatus) {
  const std::string items = R"(
[[items]]
id = "a"
label = "A"
include_if = ["always"]
[items.detect]
linux = "detect-missing.sh"
[items.install]
linux = "install-ok.sh"

[[items]]
id = "b"
label = "B"
include_if = ["always"]
depends_on = ["a"]
[items.detect]
linux = "detect-ok.sh"

[[items]]
id = "e"
label = "E"
include_if = ["always"]
kind = "config"
settings_key = "x.y"
)";
  struct Case {
    std::string name;
    std::vector<std::string> skipped;
    std::string settings;
    std::vector<std::string> lines;
  };
  // In the first case a is skipped by choice and b follows as its dependent, yet the run ends
  // "complete" because x.y is set. In the second case both scripts succeed, but x has no y, so the
  // run ends "needs_input".
  const Case cases[] = {
      {"a skipped item blocks its dependents but not the run",
       {"a"},
       R"({"x":{"y":"set"}})",
       {"a skipped Skipped for now", "b skipped Skipped because a dependency is not ready",
        "e ok Configured", "complete s complete"}},
      {"a missing setting asks for input",
       {},
       R"({"x":{}})",
       {"a running Installing A", "a ok", "b ok", "e needs_config Needs configuration",
        "complete s needs_input"}},
  };
  for (const auto& c : cases) {
    // The recorder is shared by both rounds; without clearing it, the second comparison would also
    // see the four lines of the first case.
    events_.clear();
    RunContext run = run_context("s", context(items), *json::parse(c.settings));
    run.skipped.insert(c.skipped.begin(), c.skipped.end());
    register_run(run);
    runtime_.block_on(run_task(std::move(run), runs_));
    EXPECT_EQ(events_.lines(), c.lines) << c.name;
  }
}

// The install of "slow" holds the run for 30 seconds, giving a test time to cancel or replace it.
// "after" has no dependency on it, so its absence from the events shows that the run itself
// stopped.
constexpr const char* kSlowItems = R"(
[[items]]
id = "slow"
label = "Slow"
include_if = ["always"]
[items.detect]
linux = "detect-missing.sh"
[items.install]
linux = "install-slow.sh"

[[items]]
id = "after"
label = "After"
include_if = ["always"]
[items.detect]
linux = "detect-ok.sh"
)";

// The run is spawned instead of awaited, so that the test thread stays free to cancel it.
TEST_F(StartkitRunTest, CancelEndsTheRunningScriptAndTheRunWithoutLaterItems) {
  RunContext run = run_context("c1", context(kSlowItems));
  register_run(run);
  auto task = runtime_.spawn(run_task(std::move(run), runs_));
  // Waiting for this line makes sure the run has reached the install step. An earlier cancel could
  // end the run before "slow" is reported, and the expected event list would differ.
  ASSERT_TRUE(
      qb::testing::eventually([&] { return events_.has_line("slow running Installing Slow"); }));
  const auto cancelled_at = Clock::now();
  // Cancel answers null at once and does not wait for the run to end; the closing event is what
  // tells that it has.
  EXPECT_TRUE(cancel_install_command(runs_)->is_null());
  ASSERT_TRUE(qb::testing::eventually([&] { return events_.has_line("complete c1 cancelled"); }));
  // The script sleeps 30 seconds, so completion within 5 means that the cancel interrupted it.
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(5));
  // The interrupted item closes with an error, while the run as a whole reports "cancelled" rather
  // than "error". No line for "after" appears.
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"slow running Installing Slow",
                                                       "slow error running startkit script",
                                                       "complete c1 cancelled"}));
  // Without a run, cancel changes nothing and answers null.
  EXPECT_TRUE(cancel_install_command(runs_)->is_null());
}

// Registering the second run is what displaces the first; no explicit cancel is sent. Both runs
// share one recorder, so their lines are told apart by the run id in the "complete" line.
TEST_F(StartkitRunTest, ANewerStartReplacesTheRunAndOnlyTheNewerOneCompletes) {
  RunContext first = run_context("old", context(kSlowItems));
  register_run(first);
  auto first_task = runtime_.spawn(run_task(std::move(first), runs_));
  // The old run must be in its slow install before it is replaced, otherwise the test would not
  // cover replacement in the middle of a script.
  ASSERT_TRUE(
      qb::testing::eventually([&] { return events_.has_line("slow running Installing Slow"); }));
  RunContext second = run_context("new", context(R"(
[[items]]
id = "after"
label = "After"
include_if = ["always"]
[items.detect]
linux = "detect-ok.sh"
)"));
  register_run(second);
  runtime_.block_on(run_task(std::move(second), runs_));
  // The old task is joined before the events are read. A late "complete old" would otherwise
  // arrive after the check and go unnoticed.
  auto joined = runtime_.block_on(first_task.join());
  ASSERT_TRUE(joined);
  const auto lines = events_.lines();
  EXPECT_EQ(std::ranges::count(lines, "complete new complete"), 1);
  // The replaced run may leave item lines behind, so these are not compared. It must not add a
  // completion or a run-wide failure, which would be reported under the id "startkit".
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("complete old")) << line;
    EXPECT_FALSE(line.starts_with("startkit ")) << line;
  }
}

// The manifest parses although "ghost" does not exist; the dependency is checked when the plan is
// made. With no item to blame, the failure is reported under the id "startkit" with its own label,
// and the run still closes with a "complete" event so that a listener is not left waiting.
TEST_F(StartkitRunTest, ARunThatCannotPlanReportsOneFailureAndCompletesWithError) {
  RunContext run = run_context("p", context(R"(
[[items]]
id = "a"
label = "A"
include_if = ["always"]
depends_on = ["ghost"]
)"));
  register_run(run);
  runtime_.block_on(run_task(std::move(run), runs_));
  EXPECT_EQ(events_.lines(),
            (std::vector<std::string>{"startkit error startkit item 'a' depends on missing 'ghost'",
                                      "complete p error"}));
  EXPECT_EQ(events_.all()[0].second.at("label"), "Startkit");
}

// Covers the command that the interface calls: it patches the settings, answers with the result
// and lets the run go on in the background.
TEST_F(StartkitRunTest, StartAppliesThePatchAndRunsUnderTheTrimmedId) {
  json::Json args = {
      {"settingsPatch",
       json::Json::array({{{"op", "add"}, {"path", "/ui_locale"}, {"value", "en"}}})},
      {"choices", json::Json::object()},
      {"runId", "  r-1 "}};
  // The answer holds the patched settings, not the outcome of the run, which has to be awaited
  // through the events.
  auto answer =
      runtime_.block_on(start_install_command(args, events_.emitter(), runs_, runtime_.executor()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("ui_locale"), "en");
  ASSERT_TRUE(qb::testing::eventually([&] { return events_.has_line("complete r-1 complete"); }));
  // Empty choices select no items, so the completion is the single event of this run.
  EXPECT_EQ(events_.lines().size(), 1u);

  events_.clear();
  // An empty path addresses the whole document in JSON Patch, so this patch would turn the
  // settings into the number 1. It is refused and no run starts.
  json::Json bad = {
      {"settingsPatch", json::Json::array({{{"op", "replace"}, {"path", ""}, {"value", 1}}})},
      {"choices", json::Json::object()}};
  auto refused =
      runtime_.block_on(start_install_command(bad, events_.emitter(), runs_, runtime_.executor()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "settings patch must leave the root as a JSON object");
  // Item ids must be strings. The error names the argument and the command, and comes back as the
  // answer instead of as an event.
  json::Json bad_ids = {{"settingsPatch", json::Json::array()},
                        {"choices", json::Json::object()},
                        {"skippedItemIds", json::Json::array({1})}};
  auto refused_ids = runtime_.block_on(
      start_install_command(bad_ids, events_.emitter(), runs_, runtime_.executor()));
  ASSERT_FALSE(refused_ids);
  EXPECT_TRUE(refused_ids.error().starts_with(
      "invalid args `skippedItemIds` for command `start_startkit_install`"));
  // Without a run id every event of the run carries a fresh one.
  json::Json no_id = {{"settingsPatch", json::Json::array()}, {"choices", json::Json::object()}};
  ASSERT_TRUE(runtime_.block_on(
      start_install_command(no_id, events_.emitter(), runs_, runtime_.executor())));
  // The recorder was last cleared before the two refused calls. Exactly one line here therefore
  // also shows that neither of them sent an event.
  ASSERT_TRUE(qb::testing::eventually([&] { return events_.lines().size() == 1; }));
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(events_.all()[0].second.at("runId").get<std::string>().size(), 36u);
}

// The context is held by a shared_ptr to const, since several checks read it at the same time.
// These items have no include_if: the caller names the ids directly, so no plan is involved.
TEST_F(StartkitRunTest, ConcurrentChecksKeepTheOrderOfTheIdsAndTimeOutAlone) {
  auto ctx = std::make_shared<const CheckContext>(context(R"(
[[items]]
id = "hang"
label = "Hang"
[items.detect]
linux = "detect-hangs.sh"

[[items]]
id = "ok"
label = "Ok"
[items.detect]
linux = "detect-ok.sh"

[[items]]
id = "bare"
label = "Bare"
)"));
  const auto started = Clock::now();
  // The limit leaves a loaded machine time to start the quick script; the hanging one sleeps 30 s.
  auto reports = runtime_.block_on(scan_items_in(ctx, std::chrono::seconds(3), nullptr, {},
                                                 {"ok", "hang", "unknown", "bare", "ok"}));
  ASSERT_TRUE(reports) << reports.error();
  // The hanging check ends at its 3 second limit; 10 seconds leaves room for a slow machine and is
  // still well below the script's sleep of 30.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  std::vector<std::string> got;
  for (const auto& r : *reports)
    got.push_back(r.id + " " + std::string(json::to_json(r.status).get<std::string>()) + " " +
                  r.message.value_or(""));
  // "hang" stays in second place although the checks after it finish sooner, so results are
  // ordered by request and not by completion. An item without a detect script is "pending", not an
  // error.
  EXPECT_EQ(got, (std::vector<std::string>{"ok ok ", "hang error Check timed out",
                                           "bare pending No detect script configured", "ok ok "}));
  EXPECT_TRUE((*reports)[1].actions.empty());
  // An empty list of ids is valid and gives an empty list of reports.
  auto none = runtime_.block_on(scan_items_in(ctx, std::chrono::seconds(1), nullptr, {}, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Calls run_script directly, below the level of items and events, to look at the environment, the
// errors and the time limit of a single script.
TEST_F(StartkitRunTest, ScriptsRunInShWithTheStartkitEnvironmentAndNoInput) {
  // read succeeds only when stdin delivers a line, so "broken" would reveal unexpected input. The
  // script then echoes its variables and first argument back in the message, and exits with 1 to
  // show that a JSON answer counts even when the exit code is not zero.
  root_.script("env.sh",
               "if read line; then echo '{\"status\":\"broken\"}'; exit 0; fi\n"
               "echo \"{\\\"status\\\":\\\"ok\\\",\\\"message\\\":\\\"$STARTKIT_ITEM_ID "
               "$STARTKIT_SOURCE $STARTKIT_NPM_REGISTRY $STARTKIT_CAN_INSTALL $1\\\"}\"\nexit 1\n");
  const CheckContext ctx = context(R"(
[[items]]
id = "probe"
label = "Probe"
[items.install]
linux = "install-ok.sh"
)");
  const auto& item = ctx.manifest.items[0];
  sk::StartkitChoices choices;
  // The manifest defines just the source "global". The unknown name is passed on unchanged in
  // STARTKIT_SOURCE, while the npm registry still comes out as the one of "global".
  choices.source = "elsewhere";
  auto output = runtime_.block_on(run_script(ScriptRun{"linux", "env.sh", {"arg-1"}, nullptr},
                                             ctx.manifest, ctx.paths, item, choices));
  ASSERT_TRUE(output) << output.error().chained();
  EXPECT_EQ(output->status, "ok");
  // "true" is STARTKIT_CAN_INSTALL, set here for an item that has an install script for linux.
  EXPECT_EQ(output->message, "probe elsewhere https://registry.test true arg-1");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "cache" / "startkit"));

  // A script that does not exist is reported by its full path and without the "running startkit
  // script" prefix that the timeout below carries.
  auto missing = runtime_.block_on(
      run_script(ScriptRun{"linux", "nope.sh", {}, nullptr}, ctx.manifest, ctx.paths, item, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chained(), "script not found: " + (root_.path() / "nope.sh").string());

  // The time limit is taken from the manifest, so a second one with a limit of 1 second is used
  // here. The item still comes from ctx, which must stay alive because item is a reference into
  // it.
  const CheckContext quick = context("", 1);
  const auto started = Clock::now();
  auto late = runtime_.block_on(run_script(ScriptRun{"linux", "detect-hangs.sh", {}, nullptr},
                                           quick.manifest, quick.paths, item, {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chained(), "running startkit script: startkit script timed out");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));

  // Building the command line starts nothing, so the Windows form can be checked on any platform.
  // Script arguments follow the script path.
  EXPECT_EQ(script_command_line("windows", "C:/sk/x.ps1", {"-A"}),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                      "-File", "C:/sk/x.ps1", "-A"}));
  EXPECT_EQ(script_command_line("linux", "/sk/x.sh", {}),
            (std::vector<std::string>{"sh", "/sk/x.sh"}));
}

// root_ holds no "scripts" folder, so these relative paths lead to the scripts shipped with the
// program. They run against the machine's own ls and node.
TEST_F(StartkitRunTest, TheShippedDetectScriptsFindProgramsAndCompareNodeVersions) {
  const CheckContext ctx = context(R"(
[[items]]
id = "ls"
label = "ls"
program = "ls"
version_arg = "--version"
[items.detect]
linux = "scripts/linux/detect-program.sh"

[[items]]
id = "nothing"
label = "Nothing"
program = "qb-no-such-program"
version_arg = "--version"
[items.detect]
linux = "scripts/linux/detect-program.sh"

[[items]]
id = "node-old-enough"
label = "Node"
min_version = "1.0.0"
[items.detect]
linux = "scripts/linux/detect-node.sh"

[[items]]
id = "node-too-old"
label = "Node"
min_version = "999.0.0"
[items.detect]
linux = "scripts/linux/detect-node.sh"
)");
  struct Case {
    std::string id;
    S status;
  };
  // Both Node items see the same installed version. Any realistic one lies between 1.0.0 and
  // 999.0.0, so the test needs no knowledge of which version is present.
  const Case cases[] = {{"ls", S::Ok},
                        {"nothing", S::Missing},
                        {"node-old-enough", S::Ok},
                        {"node-too-old", S::Outdated}};
  for (const auto& c : cases) {
    auto report = runtime_.block_on(check_item(ctx, *ctx.manifest.find_item(c.id), nullptr, {}));
    EXPECT_EQ(report.status, c.status) << c.id << " " << report.message.value_or("");
    if (c.status == S::Ok) {
      // A program that was found must come with its location and version; the failing states make
      // no such promise here.
      EXPECT_TRUE(report.path && report.version) << c.id;
    }
  }
}

// Uses the built-in manifest. The settings contain a tunnel token but no hostname, so the second
// item is ready and the third still needs configuration. The status of the first depends on
// whether cloudflared is installed, so it is not asserted.
TEST_F(StartkitRunTest, TheScanChecksEveryPlannedItemWithTwoEventsEach) {
  auto scanned = runtime_.block_on(
      scan_command(*json::parse(R"({"tunnel":{"cloudflare":{"tunnel_token":"t0ken"}}})"),
                   *json::parse(R"({"tunnel":"cloudflare"})"), events_.emitter()));
  ASSERT_TRUE(scanned) << scanned.error();
  const auto& ids = scanned->at("plan").at("itemIds");
  EXPECT_EQ(ids, json::Json::array({"tunnels.cloudflare.binary", "tunnels.cloudflare.token",
                                    "tunnels.cloudflare.hostname"}));
  const auto& reports = scanned->at("reports");
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reports[i].at("id"), ids[i]);
  EXPECT_EQ(reports[1].at("status"), "ok");
  EXPECT_EQ(reports[1].at("secret"), true);
  EXPECT_EQ(reports[2].at("status"), "needs_config");
  const auto all = events_.all();
  ASSERT_EQ(all.size(), 6u);
  // Three items give six events in pairs, so i / 2 is the item and the parity tells start from
  // end: events 2 and 3 both belong to ids[1]. The pairs do not interleave. A scan is not a run,
  // hence no runId.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& payload = all[i].second;
    EXPECT_FALSE(payload.contains("runId"));
    EXPECT_EQ(payload.at("id"), ids[i / 2]);
    if (i % 2 == 0) {
      EXPECT_EQ(payload.at("status"), "running");
      EXPECT_EQ(payload.at("message"), "Checking");
      EXPECT_TRUE(payload.at("report").is_null());
    } else {
      // The closing event carries the same report that the command returns, so a listener and the
      // caller see equal results.
      EXPECT_EQ(payload.at("report"), reports[i / 2]);
    }
  }
}

// Where no automatic install is offered, the report must tell the user what to do by hand: a
// command and a page to visit.
TEST_F(StartkitRunTest, TheBuiltInCloudflareItemsAreBlockedWithAManualCommandOnLinux) {
  auto loaded = load_check_context();
  ASSERT_TRUE(loaded) << loaded.error();
  const auto* binary = loaded->manifest.find_item("tunnels.cloudflare.binary");
  auto report = runtime_.block_on(check_item(*loaded, *binary, nullptr, {}));
  // The outcome depends on the machine. With cloudflared present the item is simply ok and there
  // is nothing left to test.
  if (report.status == S::Ok) GTEST_SKIP() << "cloudflared is installed here";
  EXPECT_EQ(report.status, S::Blocked);
  EXPECT_EQ(report.actions, std::vector<std::string>{"manual"});
  EXPECT_TRUE(report.manual_command && report.manual_url);
}

// npm-cli.js of ours: records its arguments and lays packages out as npm would, with the
// programs of the packages the guided installation knows.
constexpr const char* kFakeNpm = R"JS(
const fs = require('fs'), path = require('path');
const args = process.argv.slice(2);
fs.appendFileSync('npm-calls.log', JSON.stringify(args) + '\n');
const spec = args[1];
if (spec.includes('broken')) {
  process.stderr.write('npm ERR! 404 Not Found: ' + spec + '\n');
  process.exitCode = 1;
} else {
  const name = spec.lastIndexOf('@') > 0 ? spec.slice(0, spec.lastIndexOf('@')) : spec;
  const bins = { localtunnel: 'lt', '@openai/codex': 'codex' };
  const bin = bins[name] || name.split('/').pop();
  const dir = path.join('node_modules', ...name.split('/'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0' }));
  fs.writeFileSync(path.join(dir, 'cli.js'), '#!/bin/sh\necho 1.0.0\n', { mode: 0o755 });
  fs.mkdirSync(path.join('node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(path.relative(path.join('node_modules', '.bin'), path.join(dir, 'cli.js')),
                 path.join('node_modules', '.bin', bin));
}
)JS";

// Follows one package from missing to installed, then to a repeated call and a failing install,
// with a fake npm in place of the network.
TEST_F(StartkitRunTest, ManagedPackagesInstallThroughNpmIntoTheirFolder) {
  qb::testing::TempDir npm_home{"npm-home"};
  InstallOptions options{agents::install::testing::install_fake_npm(npm_home, kFakeNpm), {}};
  auto loaded = load_check_context();
  ASSERT_TRUE(loaded);
  // A copy, because the end of the test changes the package and folder names of the item.
  sk::StartkitItem item = *loaded->manifest.find_item("tunnels.localtunnel.package");
  std::vector<std::string> progress_lines;
  const ItemProgress progress = [&](const sk::StartkitItem&, S status, std::string message) {
    progress_lines.push_back(std::string(json::to_json(status).get<std::string>()) + " " + message);
  };
  EXPECT_EQ(check_managed_npm_package(item).status, S::Missing);
  auto installed = runtime_.block_on(install_npm_package(item, progress, nullptr, options));
  ASSERT_TRUE(installed) << installed.error().chained();
  EXPECT_EQ(installed->status, S::Ok);
  EXPECT_EQ(installed->message, "localtunnel is ready");
  // The fake npm writes its log and node_modules into its working directory. Finding both here
  // shows that npm was started inside the plugin's own folder.
  const auto dir = plugins::plugin_dir("tunnel-localtunnel");
  // The program's path: the file "lt" runs, inside the package's folder.
  EXPECT_EQ(installed->path, (dir / "node_modules" / "localtunnel" / "cli.js").string());
  ASSERT_FALSE(progress_lines.empty());
  EXPECT_EQ(progress_lines.front(), "running Installing localtunnel");
  const auto calls = qb::testing::read_lines(dir / "npm-calls.log");
  ASSERT_EQ(calls.size(), 1u);
  // Just the start of the argument list is compared, which leaves the options after the package
  // name open.
  EXPECT_TRUE(calls[0].starts_with(R"(["install","localtunnel")")) << calls[0];

  // Installed already: nothing runs, no progress.
  progress_lines.clear();
  auto again = runtime_.block_on(install_npm_package(item, progress, nullptr, options));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, S::Ok);
  EXPECT_TRUE(progress_lines.empty());
  // Still one logged call: the second install saw the package in place and did not start npm.
  EXPECT_EQ(qb::testing::read_lines(dir / "npm-calls.log").size(), 1u);

  // The fake fails for names that contain "broken". The new folder name keeps the installed
  // localtunnel out of the way, so the install is really attempted.
  item.npm_package = "broken-package";
  item.plugin_dependency = "broken-folder";
  auto failed = runtime_.block_on(install_npm_package(item, progress, nullptr, options));
  ASSERT_FALSE(failed);
  // npm's stderr text becomes part of the error, without its final line break.
  EXPECT_EQ(failed.error().message(),
            "npm install broken-package failed: npm ERR! 404 Not Found: broken-package");
  // Without a package name the check cannot look for anything and says so in its message.
  item.npm_package.reset();
  EXPECT_EQ(check_managed_npm_package(item).message, "No npm package is configured");
}

// Installs codex through the fake npm and then expects the normal lookup to select that copy.
TEST_F(StartkitRunTest, AgentClisInstallIntoTheManagedPrefixAndAreFoundAfterwards) {
  qb::testing::TempDir npm_home{"npm-home"};
  InstallOptions options{agents::install::testing::install_fake_npm(npm_home, kFakeNpm), {}};
  auto loaded = load_check_context();
  ASSERT_TRUE(loaded);
  const sk::StartkitItem& codex = *loaded->manifest.find_item("agents.codex.cli");
  sk::StartkitChoices managed;
  managed.toolchain_mode = "managed";
  auto before = runtime_.block_on(check_agent_cli(codex, "codex", managed));
  // A codex already on the machine would be found first and no install would happen, so the test
  // steps aside.
  if (before.status == S::Ok) GTEST_SKIP() << "codex is installed here";
  EXPECT_EQ(before.status, S::Missing);
  EXPECT_EQ(before.message, "Codex CLI will be installed in Quillbay managed");
  std::vector<std::string> progress_lines;
  const ItemProgress progress = [&](const sk::StartkitItem&, S, std::string message) {
    progress_lines.push_back(message);
  };
  auto report =
      runtime_.block_on(ensure_agent_cli(codex, "codex", managed, progress, nullptr, options));
  ASSERT_FALSE(progress_lines.empty());
  EXPECT_EQ(progress_lines.front(), "Installing Codex CLI");
  // This log lies in the plugins folder itself, not in a folder per package as for managed
  // packages above: agent CLIs are installed into one common prefix.
  const auto calls = qb::testing::read_lines(plugins::plugins_dir() / "npm-calls.log");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with(R"(["install","@openai/codex")")) << calls[0];
  EXPECT_EQ(report.status, S::Ok) << report.message.value_or("");
  EXPECT_EQ(report.message, "Codex CLI selected from Quillbay npm");

  // An agent without an npm package is left to the user, with its manual install.
  const sk::StartkitItem& kiro = *loaded->manifest.find_item("agents.kiro.cli");
  auto blocked =
      runtime_.block_on(ensure_agent_cli(kiro, "kiro", managed, progress, nullptr, options));
  if (blocked.status == S::Ok) GTEST_SKIP() << "kiro is installed here";
  EXPECT_EQ(blocked.status, S::Blocked);
  EXPECT_EQ(blocked.actions, std::vector<std::string>{"manual"});
  EXPECT_TRUE(blocked.manual_url.has_value());
  EXPECT_EQ(blocked.message, "Kiro CLI does not have a Quillbay managed installer.");
  // The mode is compared exactly. With a leading space and a capital letter it does not count as
  // "managed", and the message speaks of the system toolchain instead.
  managed.toolchain_mode = " Managed";
  EXPECT_EQ(runtime_.block_on(check_agent_cli(kiro, "kiro", managed)).message,
            "Kiro CLI was not found in the system toolchain. Install it on this computer, then "
            "scan again.");
}

}  // namespace
}  // namespace qb::desktop::startkit
