// Test label: concurrent

#include "core/agents/runtime/package_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/held_file.h"

namespace qb::agents::runtime {
namespace {

namespace fs = std::filesystem;

// Runs the check against a fake npm that logs its calls under the plugins folder, so a test can
// tell from the log whether an install was attempted.
class AgentInstallPackageCheck : public install::testing::FakeNpmTest {
 protected:
  fs::path plugins() const { return root() / "plugins"; }

  // An installed package as npm leaves it.
  void installed(const std::string& name, const std::string& version, const std::string& bin) {
    install::testing::lay_out_package(
        plugins(), name, R"({"name": ")" + name + R"(", "version": ")" + version + R"("})", bin);
  }

  std::expected<std::string, install::InstallError> check(
      const std::string& spec, std::optional<std::string> bin = std::nullopt) {
    return runtime_.block_on(ensure_agent_installed("pi", spec, std::move(bin), npm_env_));
  }

  // One JSON array per npm call, each on its own line; the tests expect an empty string when npm
  // has not run.
  std::string calls() const { return qb::testing::read_file(plugins() / "npm-calls.log"); }
};

TEST_F(AgentInstallPackageCheck, PinnedVersionPresentStartsNoNpm) {
  installed("pi-acp", "0.0.27", "pi-acp");
  const auto entry = fs::canonical(plugins() / "node_modules/pi-acp/cli.js").string();
  log::CaptureSink logs;
  // The pinned spec equals the installed 0.0.27 and the bare name asks for no particular version,
  // so neither needs an install.
  for (const char* spec : {"pi-acp@0.0.27", "pi-acp"}) {
    auto got = check(spec);
    ASSERT_TRUE(got) << got.error().chained();
    EXPECT_EQ(*got, entry);
  }
  EXPECT_FALSE(logs.contains("auto-installing"));
  EXPECT_EQ(calls(), "");
}

TEST_F(AgentInstallPackageCheck, OtherVersionsAndUnpinnedVersionsInstallTheSpec) {
  installed("pi-acp", "0.0.28", "pi-acp");
  const auto dir = plugins() / "node_modules/pi-acp";
  log::CaptureSink logs;
  // None of these matches the 0.0.28 laid out above: another number, a tag, and an empty version
  // after the "@". Each has to reach npm spelled exactly as given.
  for (const char* spec : {"pi-acp@0.0.27", "pi-acp@latest", "pi-acp@"}) {
    auto got = check(spec);
    ASSERT_TRUE(got) << got.error().chained();
    EXPECT_EQ(*got, fs::canonical(dir / "cli.js").string());
  }
  EXPECT_TRUE(logs.contains("[pi-agent] auto-installing pi-acp@0.0.27 ..."));
  EXPECT_EQ(calls(),
            "[\"install\",\"pi-acp@0.0.27\"]\n[\"install\",\"pi-acp@latest\"]\n"
            "[\"install\",\"pi-acp@\"]\n");

  // A version that is no string counts as not installed.
  std::ofstream(dir / "package.json") << R"({"version": 27})";
  ASSERT_TRUE(check("pi-acp@0.0.27"));
  // The log keeps growing, so only its end is compared; this is the fourth call of the test.
  EXPECT_TRUE(calls().ends_with("[\"install\",\"pi-acp@0.0.27\"]\n"));
}

TEST_F(AgentInstallPackageCheck, BinNameDefaultsToTheLastNameSegment) {
  auto scoped = check("@agentclientprotocol/codex-acp@1.1.14");
  ASSERT_TRUE(scoped) << scoped.error().chained();
  EXPECT_TRUE(scoped->ends_with("node_modules/@agentclientprotocol/codex-acp/cli.js"));

  // The last name segment here is "agent", so a command called "qb-agent" has to be named. The
  // expected path still follows the package's folder, not the command.
  auto named = check("@quillbay/agent@0.1.2", "qb-agent");
  ASSERT_TRUE(named) << named.error().chained();
  EXPECT_TRUE(named->ends_with("node_modules/@quillbay/agent/cli.js"));
}

TEST_F(AgentInstallPackageCheck, FailuresCarryTheAgentContext) {
  auto no_shim = check("no-shim@1.0.0");
  ASSERT_FALSE(no_shim);
  // message() gives the outermost context alone, while chained() also shows the cause, which is
  // why the two are checked separately.
  EXPECT_EQ(no_shim.error().message(), "Resolving ACP agent 'pi' (npm: no-shim@1.0.0)");
  EXPECT_TRUE(no_shim.error().chained().find("npm binary 'no-shim' not found at ") !=
              std::string::npos)
      << no_shim.error().chained();

  // The install's own error is passed on unchanged.
  auto broken = check("broken@1.0.0");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "npm install broken@1.0.0 failed: npm ERR! 404 Not Found: broken@1.0.0");
}

// The installed package's files are read on the blocking pool: while the read of its manifest
// or of its command launcher waits, the runtime thread goes on.
TEST_F(AgentInstallPackageCheck, InstalledFilesAreReadOffTheRuntimeThread) {
  installed("pi-acp", "0.0.27", "pi-acp");
  const auto entry = fs::canonical(plugins() / "node_modules/pi-acp/cli.js").string();
  // The content is what the held file must yield for the check to succeed: a manifest with the
  // pinned version, or a launcher that points at cli.js.
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
  };
  const Case cases[] = {
      {"manifest", plugins() / "node_modules/pi-acp/package.json",
       R"({"name": "pi-acp", "version": "0.0.27"})"},
      {"launcher", plugins() / "node_modules/.bin/pi-acp",
       "#!/bin/sh\nexec node \"$basedir/../pi-acp/cli.js\" \"$@\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The laid-out file is removed first because HeldFile takes over the same path.
    fs::remove(c.file);
    qb::testing::HeldFile held(c.file);
    // Spawned rather than blocked on, so the test thread stays free to probe the runtime while the
    // read is pending.
    auto checking = runtime_.spawn(ensure_agent_installed("pi", "pi-acp@0.0.27", {}, npm_env_));
    ASSERT_TRUE(held.wait_for_reader());
    // If the waiting read occupied the runtime thread, this probe could not run.
    EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
    held.restore(c.content);  // the launcher is read twice
    auto got = runtime_.block_on(checking.join());
    // There are two layers: the join's own result outside and the check's result inside.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, entry);
  }
  // Both restored files counted as an installed 0.0.27, so no install was started.
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace qb::agents::runtime
