/*
 * Scans fake command-line programs laid out in a temporary work folder and checks both the
 * returned detection and the file it leaves behind. The fixture's options keep the search inside
 * the test's own folders, so programs installed on the machine do not show up. A typical test
 * writes scripts or links, runs a scan to its end on the fixture's runtime and reads the detection
 * file back. Others start from a prepared file to see what a scan keeps, drops or refuses to
 * touch. The launcher merge is tested on bare paths, without a scan.
 */
#include "core/agents/detection/scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/detection/test_support.h"
#include "core/rt/task.h"
#include "core/testing/processes.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_script;
using testing::write_fake_cli;

std::vector<SearchHit> hits(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<SearchHit> out;
  for (auto [path, on_path] : list) out.push_back({path, on_path});
  return out;
}

TEST(AgentDetectionScan, LauncherVariantsMergeIntoTheFirstEntry) {
  // The .ps1 opens the first entry, codex adds the PATH flag, CODEX.cmd supplies the path in spite
  // of its upper case, and codex.bat changes nothing. codex.exe is not a variant and keeps its own
  // entry, as does the launcher in folder u.
  auto merged = merge_launcher_variants(hits({{"/nowhere/t/codex.ps1", false},
                                              {"/nowhere/t/codex.exe", false},
                                              {"/nowhere/t/codex", true},
                                              {"/nowhere/u/codex.cmd", false},
                                              {"/nowhere/t/CODEX.cmd", false},
                                              {"/nowhere/t/codex.bat", false}}),
                                        "codex");
  EXPECT_EQ(merged, hits({{"/nowhere/t/CODEX.cmd", true},
                          {"/nowhere/t/codex.exe", false},
                          {"/nowhere/u/codex.cmd", false}}));
}

class AgentDetectionScanRun : public testing::DetectionTest {
 protected:
  // Only folders below the work folder and the data directory are searched.
  ScanOptions options(std::optional<std::string> path_value) const {
    ScanOptions o;
    // With nullopt there is no PATH to search, so hits can come only from the folders below.
    o.path_value = std::move(path_value);
    o.package_manager_dirs = {work() / "brew" / "bin"};
    o.known_dirs = known_dirs(work() / "home");
    // Relies on known_dirs putting that folder last. With another order this would drop a home
    // folder and let the real machine into the results.
    o.known_dirs.pop_back();  // the machine's /usr/local/bin
    o.plugin_bin_dir = root() / "plugins" / "node_modules" / ".bin";
    o.probe_timeout = std::chrono::seconds(20);
    return o;
  }
};

TEST_F(AgentDetectionScanRun, FindsClassifiesRanksAndRecordsCandidates) {
  const fs::path bin = work() / "bin", home = work() / "home";
  write_fake_cli(bin / "codex", "codex-cli 0.46.0");
  write_fake_cli(home / ".local" / "bin" / "codex", "0.40.0-native");
  // Prints its version on standard error only, so the expected "0.45.0" also shows that a scan
  // uses the fallback stream.
  write_script(
      home / ".npm-global" / "lib" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js",
      "echo 0.45.0 >&2");
  fs::create_directories(home / ".npm-global" / "bin");
  // A relative link target is resolved from the link's own folder, here .npm-global/bin.
  fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js",
                     home / ".npm-global" / "bin" / "codex");
  write_fake_cli(root() / "plugins" / "node_modules" / ".bin" / "codex", "0.47.0");
  // Prints nothing and fails, yet must still be listed, just without a version.
  write_script(work() / "brew" / "bin" / "codex", "exit 1");
  fs::create_directories(work() / "plain");
  // Comes first on PATH but lacks execute permission. If it were accepted, it would take position
  // 0 and become the user's default.
  std::ofstream(work() / "plain" / "codex") << "not executable";

  // The value also holds an empty entry, a relative one and the bin folder twice, the second time
  // with a trailing slash. None of them may add a candidate.
  const std::string path_value =
      (work() / "plain").string() + "::relative:" + bin.string() + ":" + bin.string() + "/";
  auto detection = runtime_.block_on(detect_agent("codex", options(path_value)));
  ASSERT_TRUE(detection) << detection.error().chained();

  struct Expected {
    fs::path path;
    const char* source;
    const char* label;
    std::uint32_t rank;
    bool user_default;
    std::optional<std::string> version;
    std::optional<std::string> package;
  };
  // Listed in search order, positions 0 to 4, which are also the last digits of the ranks: 4001 is
  // position 1 and 2002 is position 2.
  const Expected expected[] = {
      {bin / "codex", "path", "PATH", 0, true, "codex-cli 0.46.0", std::nullopt},
      {work() / "brew" / "bin" / "codex", "path", "PATH", 4001, false, std::nullopt, std::nullopt},
      {home / ".npm-global" / "bin" / "codex", "npm_global", "npm global", 2002, false, "0.45.0",
       "@openai/codex"},
      {home / ".local" / "bin" / "codex", "native", "Native installer", 3003, false,
       "0.40.0-native", std::nullopt},
      {root() / "plugins" / "node_modules" / ".bin" / "codex", "npm_managed", "Quillbay npm", 10004,
       false, "0.47.0", "@openai/codex"},
  };
  // The order is checked separately because the loop below finds candidates by path and would not
  // notice a wrong one.
  std::vector<std::uint32_t> ranks;
  for (const auto& c : detection->candidates) ranks.push_back(c.rank);
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{0, 2002, 3003, 4001, 10004}));
  ASSERT_EQ(detection->candidates.size(), std::size(expected));
  for (const auto& e : expected) {
    auto it = std::ranges::find(detection->candidates, e.path.string(), &AgentCandidate::path);
    ASSERT_NE(it, detection->candidates.end()) << e.path;
    EXPECT_EQ(it->source, e.source) << e.path;
    EXPECT_EQ(it->source_label, e.label) << e.path;
    EXPECT_EQ(it->rank, e.rank) << e.path;
    EXPECT_EQ(it->is_user_default, e.user_default) << e.path;
    EXPECT_EQ(it->version, e.version) << e.path;
    EXPECT_EQ(it->package, e.package) << e.path;
    // For the npm entry this is the codex.js file behind the link, not the link itself.
    EXPECT_EQ(it->realpath, fs::canonical(e.path).string()) << e.path;
  }
  EXPECT_EQ(detection->default_candidate, detection->candidates.front());
  EXPECT_EQ(detection->system_selected, detection->candidates.front());

  auto file = read_detection_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->platform, "linux");
  // Compares the whole detection, so each field has to survive being written and read back.
  EXPECT_EQ(file->agents.at("codex"), *detection);
}

TEST_F(AgentDetectionScanRun, OnlyManagedCandidatesLeaveNoDefault) {
  write_fake_cli(root() / "plugins" / "node_modules" / ".bin" / "gemini", "1.0.0");
  fs::create_directories(work() / "bin");
  // The link on PATH and its target in the plugin folder are one file and must give one candidate.
  // Its source follows the real path, so it counts as managed although it was found on PATH.
  fs::create_symlink(root() / "plugins" / "node_modules" / ".bin" / "gemini",
                     work() / "bin" / "gemini");
  auto detection = runtime_.block_on(detect_agent("gemini", options((work() / "bin").string())));
  ASSERT_TRUE(detection);
  ASSERT_EQ(detection->candidates.size(), 1u);
  EXPECT_EQ(detection->candidates[0].source, "npm_managed");
  EXPECT_EQ(detection->candidates[0].rank, 10000u);
  // Being first on PATH and being chosen are separate: the flag is set while both selections stay
  // empty.
  EXPECT_TRUE(detection->candidates[0].is_user_default);
  EXPECT_EQ(detection->default_candidate, std::nullopt);
  EXPECT_EQ(detection->system_selected, std::nullopt);
}

TEST_F(AgentDetectionScanRun, MergesIntoTheFileAndLeavesItAloneForUnknownIds) {
  // The time stamp 1 and the unknown key "extra" are markers: the first must be renewed and the
  // second must vanish once a scan rewrites the file.
  const std::string old_text =
      R"({"schemaVersion": 2, "platform": "linux", "scannedAtUnixMs": 1, "extra": true,)"
      R"( "agents": {"codex": {}, "claude": {"candidates": []}}})";
  std::ofstream(detection_file_path()) << old_text;

  auto unknown = runtime_.block_on(detect_agent("no-such-agent", options(std::nullopt)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chained(), "agent 'no-such-agent' not found");
  // Compared as text, since even a rewrite with the same entries would drop "extra".
  EXPECT_EQ(read_file(detection_file_path()), old_text);

  auto gemini = runtime_.block_on(detect_agent("gemini", options(std::nullopt)));
  ASSERT_TRUE(gemini);
  // An agent without any executable is a valid result, and it still gets an entry in the file.
  EXPECT_TRUE(gemini->candidates.empty());
  auto file = read_detection_file();
  ASSERT_TRUE(file);
  std::vector<std::string> ids;
  for (const auto& [id, d] : file->agents) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_GT(file->scanned_at_unix_ms, 1u);
  EXPECT_EQ(read_file(detection_file_path()).find("extra"), std::string::npos);
}

TEST_F(AgentDetectionScanRun, ForeignCacheCountsAsEmptyAndWriteFailuresAreReported) {
  // The cache names another platform, so its codex entry must not be carried over into the merged
  // file.
  std::ofstream(detection_file_path())
      << R"({"schemaVersion": 2, "platform": "windows", "scannedAtUnixMs": 1, "agents": {"codex": {}}})";
  ASSERT_TRUE(runtime_.block_on(detect_agent("pi", options(std::nullopt))));
  auto file = read_detection_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->agents.size(), 1u);
  EXPECT_TRUE(file->agents.contains("pi"));

  // A folder cannot be created below a regular file, which makes the write fail while the search
  // still succeeds.
  env_.set("QUILLBAY_DATA_DIR", (detection_file_path() / "below-a-file").string());
  auto failed = runtime_.block_on(detect_agent("pi", options(std::nullopt)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().context.starts_with("create detected agents dir "))
      << failed.error().chained();
}

TEST_F(AgentDetectionScanRun, ConcurrentScansOfDifferentAgentsLoseNoEntries) {
  const std::vector<std::string> ids = {"claude", "codex",    "cursor", "gemini",
                                        "kiro",   "opencode", "pi",     "qwen-code"};
  // Whether an entry gets lost depends on timing, so the race is run several times.
  for (int round = 0; round < 3; ++round) {
    // Entries left from the round before would hide a loss in this one.
    fs::remove(detection_file_path());
    // The lambda has a name because its coroutine reaches the captures through the closure, which
    // has to live until block_on returns.
    auto all = [&]() -> boost::asio::awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      // All scans are started before the first join, so that their merges can overlap.
      std::vector<rt::JoinHandle<std::expected<AgentDetection, DetectError>>> scans;
      for (const auto& id : ids)
        scans.push_back(rt::spawn(ex, detect_agent(id, options(std::nullopt))));
      int ok = 0;
      for (auto& scan : scans) {
        auto result = co_await scan.join();
        // The outer result says that the task ran to its end, the inner one that the detection
        // succeeded.
        if (result && *result) ++ok;
      }
      co_return ok;
    };
    EXPECT_EQ(runtime_.block_on(all()), static_cast<int>(ids.size()));
    auto file = read_detection_file();
    ASSERT_TRUE(file);
    std::vector<std::string> got;
    for (const auto& [id, d] : file->agents) got.push_back(id);
    // The ids are listed in sorted order above because the file yields its agents that way.
    EXPECT_EQ(got, ids) << "round " << round;
  }
}

TEST_F(AgentDetectionScanRun, FullScanWritesExactlyTheEligibleAgents) {
  write_fake_cli(work() / "bin" / "claude", "2.0.14 (Claude Code)");
  // The program qb belongs to the agent with the id qb-agent, so the command name and the id
  // differ here.
  write_fake_cli(work() / "bin" / "qb", "qb 1.0");
  // The entry "gone" must disappear: a full scan replaces the file, where a single scan would have
  // kept it.
  std::ofstream(detection_file_path())
      << R"({"schemaVersion": 2, "platform": "linux", "scannedAtUnixMs": 1, "agents": {"gone": {}}})";
  auto file = runtime_.block_on(detect_agents(options((work() / "bin").string())));
  ASSERT_TRUE(file) << file.error().chained();
  EXPECT_EQ(read_detection_file(), *file);
  std::vector<std::string> ids;
  for (const auto& [id, d] : file->agents) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "kiro",
                                           "opencode", "pi", "qb-agent", "qwen-code"}));
  ASSERT_TRUE(file->agents.at("claude").default_candidate);
  EXPECT_EQ(file->agents.at("claude").default_candidate->version, "2.0.14 (Claude Code)");
  ASSERT_EQ(file->agents.at("qb-agent").candidates.size(), 1u);
  EXPECT_EQ(file->agents.at("qb-agent").candidates[0].version, "qb 1.0");
  // Eligible agents that are not installed are recorded too, with an empty list.
  EXPECT_TRUE(file->agents.at("codex").candidates.empty());
}

TEST_F(AgentDetectionScanRun, HangingCliIsKilledAtTheProbeTimeOut) {
  const fs::path pid_file = work() / "pid";
  // exec replaces the shell, so the id written to the file is that of the sleeping process itself.
  write_script(work() / "bin" / "kiro-cli", "echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  ScanOptions o = options((work() / "bin").string());
  o.probe_timeout = std::chrono::milliseconds(300);
  auto detection = runtime_.block_on(detect_agent("kiro", o));
  ASSERT_TRUE(detection);
  // The time-out costs the candidate its version but not its place in the list.
  ASSERT_EQ(detection->candidates.size(), 1u);
  EXPECT_EQ(detection->candidates[0].version, std::nullopt);
  // The probe is over: the script wrote its id before it ran out of time, or never.
  ASSERT_TRUE(read_file(pid_file).ends_with('\n'));
  const pid_t pid = std::stoi(read_file(pid_file));
  ASSERT_GT(pid, 0);
  // The sleep would last 60 seconds, so being gone within 5 means that it was killed.
  EXPECT_TRUE(qb::testing::gone_within(pid, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qb::agents::detection
