// Test label: concurrent

#include "core/agents/detection/availability_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/agents/detection/selection.h"
#include "core/agents/detection/test_support.h"
#include "core/agents/preferences/launcher.h"
#include "core/config/paths.h"
#include "core/testing/files.h"
#include "core/testing/held_file.h"

namespace qb::agents::detection {
namespace {

namespace fs = std::filesystem;
using agents::detection::AgentCandidate;
using agents::detection::AgentDetection;
using agents::detection::AgentDetectionFile;
using agents::detection::ScanOptions;

class AgentAvailabilityCheck : public agents::detection::testing::DetectionTest {
 protected:
  // A scan searches only the fake plugin folder of the data directory.
  ScanOptions options() const {
    ScanOptions o;
    o.plugin_bin_dir = root() / "plugins" / "node_modules" / ".bin";
    o.probe_timeout = std::chrono::seconds(20);
    return o;
  }

  std::expected<AgentAvailability, agents::detection::DetectError> check(const char* agent,
                                                                         const char* mode,
                                                                         ScanPolicy policy,
                                                                         bool probe = false) {
    return runtime_.block_on(check_agent(agent, mode, policy, false, probe, options()));
  }

  // A fake CLI that notes each run in `runs` and prints `version`.
  fs::path counting_cli(const fs::path& path, const std::string& version) {
    qb::testing::write_script(
        path, "echo run >> '" + (work() / "runs").string() + "'\necho '" + version + "'");
    return path;
  }
  std::size_t runs() const {
    const std::string text = qb::testing::read_file(work() / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void prefer(const std::string& agent, const fs::path& path) {
    agents::preferences::AgentExecutablePreference pref;
    pref.path = path;
    ASSERT_TRUE(agents::preferences::set_agent_executable(agent, pref).has_value());
  }
};

TEST_F(AgentAvailabilityCheck, CacheOnlyAndScanErrors) {
  auto nothing = check("codex", "system", ScanPolicy::CacheOnly);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, AgentAvailability{});
  EXPECT_FALSE(fs::exists(root() / "agents.detected.json"));

  auto unknown = check("no-such-agent", "system", ScanPolicy::Always);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().chained(), "agent 'no-such-agent' not found");

  // A late scan that cannot write the cache fails the whole check.
  fs::create_directories(root() / "agents.detected.json" / "blocked");
  auto blocked = check("codex", "system", ScanPolicy::WhenNoPreference);
  ASSERT_FALSE(blocked.has_value());
}

TEST_F(AgentAvailabilityCheck, ScanPolicies) {
  cache_system("codex", "/usr/local/bin/codex");

  // A cached system choice answers in system mode without a scan.
  auto cached = check("codex", "system", ScanPolicy::WhenNoneSelected);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->scanned);
  EXPECT_EQ(cached->selected->path, "/usr/local/bin/codex");

  // Managed mode selects nothing from system installations, so the agent is scanned; the scan
  // finds the program's own install and replaces the cached entry.
  const fs::path own = root() / "plugins" / "node_modules" / ".bin" / "codex";
  counting_cli(own, "0.50.0");
  auto managed = check("codex", "managed", ScanPolicy::WhenNoneSelected);
  ASSERT_TRUE(managed.has_value());
  EXPECT_TRUE(managed->scanned);
  ASSERT_TRUE(managed->selected.has_value());
  EXPECT_EQ(managed->selected->source, "npm_managed");
  EXPECT_EQ(managed->selected->version, "0.50.0");
  EXPECT_EQ(agents::detection::detected_candidates("codex"), managed->detection);

  // Without a preference the agent is scanned even though the cache selects one.
  auto no_pref = check("codex", "managed", ScanPolicy::WhenNoPreference);
  ASSERT_TRUE(no_pref.has_value());
  EXPECT_TRUE(no_pref->scanned);

  // A usable preference: no scan, the preference is the selection.
  const fs::path mine = counting_cli(work() / "mine" / "codex", "1.2.3");
  prefer("codex", mine);
  const std::size_t before = runs();
  auto with_pref = check("codex", "managed", ScanPolicy::WhenNoPreference);
  ASSERT_TRUE(with_pref.has_value());
  EXPECT_FALSE(with_pref->scanned);
  EXPECT_EQ(with_pref->selected, with_pref->preferred);
  EXPECT_EQ(with_pref->preferred->path, mine.string());
  EXPECT_EQ(with_pref->preferred->version, std::nullopt);
  EXPECT_EQ(runs(), before) << "no process started";

  // With the version probe the executable runs once and its answer is the version.
  auto probed = check("codex", "system", ScanPolicy::CacheOnly, /*probe=*/true);
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->preferred->version, "1.2.3");
  EXPECT_EQ(runs(), before + 1);

  // A preference whose file is gone is absent, and WhenNoPreference then scans.
  fs::remove(mine);
  auto gone = check("codex", "system", ScanPolicy::WhenNoPreference);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->preferred, std::nullopt);
  EXPECT_TRUE(gone->scanned);
}

// The scan cache and the settings (which hold the preference) are read on the blocking pool:
// while either read waits, the runtime thread goes on, and the answer is the one of a plain run.
TEST_F(AgentAvailabilityCheck, FilesAreReadOffTheRuntimeThread) {
  cache_system("codex", "/usr/local/bin/codex");
  prefer("codex", counting_cli(work() / "mine" / "codex", "1.2.3"));
  struct Case {
    const char* name;
    fs::path file;
    bool probe;
  };
  const Case cases[] = {
      {"scan cache", agents::detection::detection_file_path(), false},
      {"settings", config::settings_path(), false},
      {"settings before the version probe", config::settings_path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = check("codex", "system", ScanPolicy::CacheOnly, c.probe);
    ASSERT_TRUE(plain.has_value());
    const std::string content = qb::testing::read_file(c.file);
    fs::remove(c.file);
    qb::testing::HeldFile held(c.file);
    auto checking = runtime_.spawn(
        check_agent("codex", "system", ScanPolicy::CacheOnly, false, c.probe, options()));
    ASSERT_TRUE(held.wait_for_reader());
    EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
    held.restore(content);  // the check reads the file more than once
    auto got = runtime_.block_on(checking.join());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, *plain);
  }
}

}  // namespace
}  // namespace qb::agents::detection
