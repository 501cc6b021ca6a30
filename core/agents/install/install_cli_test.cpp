// Test label: concurrent

#include "core/agents/install/install_cli.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/install/fake_npm_test_support.h"
#include "core/config/settings.h"
#include "core/config/settings_test_support.h"
#include "core/log/log.h"
#include "core/process/env/npm.h"
#include "core/rt/runtime.h"
#include "core/runtimes/node_release_test_support.h"
#include "core/testing/files.h"
#include "core/testing/held_file.h"
#include "core/testing/http_server.h"
#include "core/toolchain/runtime.h"
#include "core/util/sha256.h"

namespace qb::agents::install {
namespace {

namespace fs = std::filesystem;

// Runs the install coroutine to its end on the fixture's runtime, with the fake npm found through
// the given environment, and keeps the progress lines for comparison.
class AgentInstallCli : public testing::FakeNpmTest {
 protected:
  // The null cancel flag means that these installs cannot be cancelled. The callback writes to
  // this fixture, which outlives the call because block_on returns only when the install is done.
  std::expected<NpmInstallOutput, InstallError> install(const std::string& spec,
                                                        const fs::path& prefix,
                                                        process::env::EnvMap env) {
    ProgressFn progress = [this](std::string_view line) { reported_.emplace_back(line); };
    return runtime_.block_on(install_agent_cli(spec, prefix, progress, nullptr, std::move(env)));
  }

  // Grows across installs within one test; a test that compares several runs clears it in between.
  std::vector<std::string> reported_;
};

TEST_F(AgentInstallCli, InstallsIntoAFreshPrefixWithItsPackageJson) {
  env_.set("STARTKIT_NPM_REGISTRY", "https://registry.example/");
  // Neither folder level exists yet, so the install has to create the parent as well.
  const auto prefix = root() / "plugins" / "nested";
  log::CaptureSink logs;
  auto got = install("pi-acp@0.0.27", prefix, npm_env_);
  ASSERT_TRUE(got) << got.error().chained();
  EXPECT_EQ(got->stdout_text, "added 1 package\n");
  EXPECT_EQ(got->stderr_text, "");
  EXPECT_EQ(qb::testing::read_file(prefix / "package.json"),
            "{\n  \"name\": \"quillbay-managed\",\n  \"private\": true\n}");
  // The fake npm writes its log into its working directory, so finding it here also proves that
  // npm ran in the prefix.
  EXPECT_EQ(qb::testing::read_file(prefix / "npm-calls.log"),
            "[\"install\",\"pi-acp@0.0.27\",\"--registry\",\"https://registry.example/\"]\n");
  // The one line comes from npm: with no portable toolchain asked for, no Node.js step reports
  // anything.
  EXPECT_EQ(reported_, (std::vector<std::string>{"stdout: added 1 package"}));
  EXPECT_TRUE(logs.contains("[agent] installed pi-acp@0.0.27 in " + prefix.string()));
  EXPECT_TRUE(fs::is_symlink(prefix / "node_modules/.bin/pi-acp"));
}

TEST_F(AgentInstallCli, LeavesAnExistingPackageJsonAlone) {
  const auto prefix = root() / "plugins";
  fs::create_directories(prefix);
  // Text that is no JSON shows that an existing manifest is neither parsed nor repaired; being
  // there is enough.
  std::ofstream(prefix / "package.json") << "not json at all";
  auto got = install("pi-acp", prefix, npm_env_);
  ASSERT_TRUE(got) << got.error().chained();
  EXPECT_EQ(qb::testing::read_file(prefix / "package.json"), "not json at all");
}

TEST_F(AgentInstallCli, Failures) {
  const auto prefix = root() / "plugins";
  std::ofstream(root() / "a-file") << "x";
  struct Case {
    std::string spec;
    fs::path prefix;
    process::env::EnvMap env;
    std::string display;
  };
  // The expected texts are the outermost messages. "broken" prints blanks around its error, which
  // must be trimmed; "silent" prints nothing, so its message ends after the colon. The third case
  // has a file where the prefix folder should be, and the last has a PATH with an empty folder,
  // where no npm can be found.
  const Case cases[] = {
      {"broken@1.0.0", prefix, npm_env_,
       "npm install broken@1.0.0 failed: npm ERR! 404 Not Found: broken@1.0.0"},
      {"silent@1.0.0", prefix, npm_env_, "npm install silent@1.0.0 failed: "},
      {"pi-acp", root() / "a-file", npm_env_, "creating " + (root() / "a-file").string()},
      {"pi-acp", prefix, {{"PATH", npm_home_.dir("empty").string()}}, "running npm install pi-acp"},
  };
  // Three of the cases use the same prefix, so a failed run that kept the lock would block the
  // next one.
  for (const auto& c : cases) {
    auto got = install(c.spec, c.prefix, c.env);
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error().message(), c.display) << got.error().chained();
  }
}

TEST_F(AgentInstallCli, PortableToolchainInstallsTheManagedNodeBeforeNpm) {
  write_settings(R"({"startkit": {"portable_toolchain": true}})");
  qb::testing::HttpServer server{runtime_, {.tls = true}};
  NodeSetup node{runtimes::testing::node_source(server), {}};
  // Lets the download accept the certificate of the local TLS server.
  node.download.ca_file = server.ca_file();
  const auto prefix = root() / "plugins";
  // `node` is captured by reference and copied into each call, so the three installs below use the
  // same source.
  auto install_with_node = [&] {
    ProgressFn progress = [this](std::string_view line) { reported_.emplace_back(line); };
    return runtime_.block_on(
        install_agent_cli("pi-acp", prefix, progress, nullptr, npm_env_, node));
  };

  // A tarball that does not match its listed digest: nothing is unpacked and npm never runs.
  const auto tarball = runtimes::testing::node_tarball(runtimes::testing::kLtsVersion);
  // The digest has the 64 hex digits of a SHA-256 but does not belong to the tarball.
  runtimes::testing::serve_node_release(server, tarball, std::string(64, 'a'));
  auto refused = install_with_node();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("checksum mismatch for node-v22.12.0"))
      << refused.error().chained();
  EXPECT_EQ(reported_, (std::vector<std::string>{"Installing Quillbay portable Node.js",
                                                 "Downloading Node.js v22.12.0"}));
  // No prefix folder means that the install stopped before its prepare step, and so before npm.
  EXPECT_FALSE(fs::exists(prefix));
  // Without a manifest no managed Node.js counts as installed, so the next call starts the
  // installation afresh.
  EXPECT_FALSE(fs::exists(toolchain::node_manifest_path()));

  reported_.clear();
  runtimes::testing::serve_node_release(server, tarball, util::sha256_hex(tarball));
  auto got = install_with_node();
  ASSERT_TRUE(got) << got.error().chained();
  // npm's line comes last, which shows that Node.js was complete before npm started.
  EXPECT_EQ(reported_,
            (std::vector<std::string>{"Installing Quillbay portable Node.js",
                                      "Downloading Node.js v22.12.0", "Verifying Node.js archive",
                                      "Extracting Node.js v22.12.0", "stdout: added 1 package"}));
  EXPECT_EQ(toolchain::installed_node(), root() / "runtime/node/versions/v22.12.0/bin/node");
  EXPECT_TRUE(fs::is_symlink(prefix / "node_modules/.bin/pi-acp"));

  // The managed Node.js answers now: the next install goes straight to npm.
  reported_.clear();
  // The count must stay the same over the next install: neither the release index nor the tarball
  // may be fetched again.
  const auto requests = server.requests().size();
  ASSERT_TRUE(install_with_node());
  EXPECT_EQ(reported_, (std::vector<std::string>{"stdout: added 1 package"}));
  EXPECT_EQ(server.requests().size(), requests);
}

// The settings are read twice, for the toolchain switch (through the settings cache) and for the
// registry, both on the blocking pool: while either read waits, the runtime thread goes on.
TEST_F(AgentInstallCli, SettingsAreReadOffTheRuntimeThread) {
  // This source selects the mirror registry, so the arguments in npm's log prove that the install
  // used the restored text.
  const std::string settings = R"({"startkit": {"source": "cn"}})";
  const std::string calls = "[\"install\",\"pi-acp\",\"--registry\",\"" +
                            std::string(process::env::kMirrorNpmRegistry) + "\"]\n";
  // Each round makes a different read wait. With an empty cache it is the one for the toolchain
  // switch; with a filled cache the switch needs no file, and the registry read is the first to
  // meet the held file.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "settings cached" : "settings not cached");
    const auto prefix = root() / (cached ? "warm" : "cold");
    config::clear_settings_cache();
    if (cached) {
      write_settings(settings);
      ASSERT_TRUE(config::load_settings());
      // The cache is filled by now; the real file makes room for the held one at the same path.
      fs::remove(root() / "settings.json");
    }
    qb::testing::HeldFile held(root() / "settings.json");
    // Spawned and not blocked on, because the test thread has to look at the runtime while the
    // install is waiting.
    auto installing = runtime_.spawn(install_agent_cli("pi-acp", prefix, {}, nullptr, npm_env_));
    ASSERT_TRUE(held.wait_for_reader());
    // Other work must still run while the reader is stuck. A read on the runtime thread would keep
    // this from finishing.
    EXPECT_TRUE(qb::testing::runs_within(runtime_.executor()));
    // Has to come before the join, which would otherwise wait for an install that is itself
    // waiting for the file.
    held.restore(settings);
    auto got = runtime_.block_on(installing.join());
    // The outer value tells whether the task finished, the inner one whether the install
    // succeeded.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(qb::testing::read_file(prefix / "npm-calls.log"), calls);
    fs::remove(root() / "settings.json");
  }
}

}  // namespace
}  // namespace qb::agents::install
