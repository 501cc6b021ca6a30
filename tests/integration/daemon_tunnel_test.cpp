// The daemon's tunnel with fake tunnel programs on PATH: the entry is registered before the
// provider reports, follows the provider's approval and URL, records how the process ended (its
// URL no longer public), and the stop leaves no tunnel process and no entry.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "server/daemon/daemon.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::server::daemon {
namespace {

using namespace std::chrono_literals;

// The fake programs' folder, first on PATH from before the first test of the program: the
// children's search path is taken from this program's environment once, by whichever test spawns
// a child first. It holds fake programs only while a test of this file runs.
class FakeProgramsOnPath : public ::testing::Environment {
 public:
  // Runs before the first fixture is built, so dir is filled by the time DaemonTunnelTest's
  // members read it. The bin folder named in PATH does not exist yet: the fixture's SetUp creates
  // it for each test. Being first in the list, a fake "tailscale" there wins over an installed
  // one.
  void SetUp() override {
    dir = std::make_unique<qb::testing::TempDir>("daemon-tunnel-bin");
    const char* path = std::getenv("PATH");
    path_env = std::make_unique<qb::testing::ScopedEnv>(
        "PATH", (dir->path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void TearDown() override {
    // PATH is released before the folder it names is deleted.
    path_env.reset();
    dir.reset();
  }
  static inline std::unique_ptr<qb::testing::TempDir> dir;
  static inline std::unique_ptr<qb::testing::ScopedEnv> path_env;
};
// The initializer runs while the program loads, ahead of RUN_ALL_TESTS, which is when GoogleTest
// needs its environments registered. GoogleTest owns the object and deletes it, so this pointer
// must not.
[[maybe_unused]] ::testing::Environment* const fake_programs_on_path =
    ::testing::AddGlobalTestEnvironment(new FakeProgramsOnPath);

class DaemonTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What an earlier test's programs left.
    std::filesystem::remove_all(dir_->path());
    // remove_all took the temporary folder itself along with its contents, so both levels are
    // created again here.
    std::filesystem::create_directories(bin_);
    // The context shares the fixture's listener and tunnel manager. That is how list() and
    // public_urls() see the entries the daemon makes.
    auto context = DaemonContext::create(listener_, tunnels_);
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
  }
  // GoogleTest also calls this after a failed SetUp or start(), hence the check on running_. The
  // shutdown needs a live runtime to block on, so the runtime is stopped after it and after the
  // registry's children are killed.
  void TearDown() override {
    if (running_) runtime_.block_on(running_->shutdown());
    registry_->kill_all();
    runtime_.stop();
    // No fake program stays on the PATH of the tests that follow.
    std::filesystem::remove_all(dir_->path());
  }

  // Writes the settings into the folder QUILLBAY_DATA_DIR names before the server starts. A test
  // may call it again after stop(). A failed ASSERT returns from this function but not from the
  // test, and leaves running_ empty.
  void start(std::string_view settings) {
    qb::testing::write_file(data_.path() / "settings.json", settings);
    StartOptions options;
    options.registry = registry_;
    options.orphan_sweep = false;
    auto running = runtime_.block_on(start_server(data_.path() / "ui", context_, options));
    ASSERT_TRUE(running.has_value()) << running.error();
    running_.emplace(std::move(*running));
  }
  void stop() {
    runtime_.block_on(running_->shutdown());
    // An empty running_ keeps TearDown from shutting the same server down twice and lets start()
    // fill it again.
    running_.reset();
  }
  // A failed query reads as an empty list, which for reads() is simply one more round of polling.
  std::vector<tunnels::TunnelState> list() {
    return runtime_.block_on(tunnels_->status_list()).value_or(std::vector<tunnels::TunnelState>{});
  }
  // Waits until the only entry reads `state`.
  bool reads(const tunnels::TunnelState& state) {
    // The whole vector is compared, so a second entry, another URL or another status all count as
    // not there yet. Polling is needed because the entry changes as the tunnel program prints or
    // ends.
    return qb::testing::eventually([&] { return list() == std::vector{state}; }, 20s);
  }
  // Polls until the script has written a number and returns 0 if it does not. Callers check for a
  // value above 0 before using it: kill(0, ...) would signal the test's own process group.
  pid_t pid_in(const std::string& name) {
    pid_t pid = 0;
    qb::testing::eventually([&] {
      std::ifstream in(dir_->path() / name);
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }
  static std::string program_dir() { return dir_->path().string(); }

  qb::testing::TempDir data_{"daemon-tunnel"};
  // A reference to the environment's pointer, not a copy of its value: it is bound at program
  // start, when no folder exists yet, and read once SetUp has made one.
  static inline const std::unique_ptr<qb::testing::TempDir>& dir_ = FakeProgramsOnPath::dir;
  std::filesystem::path bin_ = dir_->path() / "bin";
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  // Declared before tunnels_, which takes its executor, so it is also destroyed after it.
  rt::Runtime runtime_;
  std::shared_ptr<process::ChildRegistry> registry_ = std::make_shared<process::ChildRegistry>();
  // The fixed port 41999 is what the tests expect to find in the arguments given to the tunnel
  // programs.
  std::shared_ptr<testing::RecordingListener> listener_ =
      std::make_shared<testing::RecordingListener>(41999);
  std::shared_ptr<tunnels::TunnelManager> tunnels_ =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  std::shared_ptr<const DaemonContext> context_;
  std::optional<RunningServer> running_;
};

TEST_F(DaemonTunnelTest, TailscaleWaitsForApprovalThenRunsAndItsEndDropsTheUrl) {
  const std::string dir = program_dir();
  // The script's read blocks on this fifo until the test writes to it. That holds the tunnel at
  // the approval step for as long as the test needs to look at it.
  ASSERT_EQ(::mkfifo((dir_->path() / "go").c_str(), 0600), 0);
  // The script writes down its own pid and then uses exec, which keeps the pid, so the number in
  // the file is that of the long-lived sleep.
  qb::testing::write_script(
      bin_ / "tailscale",
      "echo \"$@\" > '" + dir +
          "/args'\n"
          "echo \"To approve Funnel, visit: https://login.tailscale.com/f/funnel?node=n7.\"\n"
          "read go < '" +
          dir +
          "/go'\n"
          "echo\n"
          "echo \"Available on the internet: (https://box.tail9c.ts.net/)\"\n"
          "echo $$ > '" +
          dir +
          "/pid'\n"
          "exec sleep 300");
  start(R"({"tunnel":{"provider":"tailscale"}})");
  // The full stop that ends the printed sentence is not part of the expected URL.
  EXPECT_TRUE(reads({"tailscale", std::nullopt,
                     tunnels::AwaitingApproval{"https://login.tailscale.com/f/funnel?node=n7"}}));
  EXPECT_EQ(qb::testing::read_file(dir_->path() / "args"), "funnel --yes http://127.0.0.1:41999\n");

  // Opening the fifo for writing waits for the script to open it for reading. The temporary stream
  // closes at the end of the statement, which flushes the line and releases the script.
  std::ofstream(dir_->path() / "go") << "approved\n";
  EXPECT_TRUE(reads({"tailscale", "https://box.tail9c.ts.net/", tunnels::Running{}}));
  EXPECT_EQ(tunnels_->public_urls(), std::vector<std::string>{"https://box.tail9c.ts.net/"});

  // The process ends by itself: the entry says how, and its URL is no longer an allowed origin.
  const pid_t pid = pid_in("pid");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(reads({"tailscale", std::nullopt,
                     tunnels::Failed{"the tunnel process ended (signal: 15 (SIGTERM))"}}));
  EXPECT_TRUE(tunnels_->public_urls().empty());
  // Even an entry that already failed is removed by the stop.
  stop();
  EXPECT_TRUE(list().empty());
}

TEST_F(DaemonTunnelTest, CloudflaredGetsItsTokenOnlyFromTheEnvironmentAndTheStopEndsIt) {
  const std::string dir = program_dir();
  qb::testing::write_script(bin_ / "cloudflared", "echo \"$@\" > '" + dir +
                                                      "/args'\n"
                                                      "echo \"$TUNNEL_TOKEN\" > '" +
                                                      dir +
                                                      "/token'\n"
                                                      "echo $$ > '" +
                                                      dir +
                                                      "/pid'\n"
                                                      "exec sleep 300");
  // The spaces around the hostname are deliberate: the URL expected below has none.
  start(R"({"tunnel":{"provider":"cloudflare","cloudflare":)"
        R"({"tunnel_token":"cf-secret-1","hostname":" https://qb.example.com "}}})");
  // This script prints nothing to its output, so the public URL can come from the settings alone.
  EXPECT_TRUE(reads({"cloudflare", "https://qb.example.com", tunnels::Running{}}));
  const pid_t pid = pid_in("pid");
  ASSERT_GT(pid, 0);
  // The token is absent from the arguments, where a process listing would show it, and the next
  // check finds it in the environment.
  EXPECT_EQ(qb::testing::read_file(dir_->path() / "args"), "tunnel run\n");
  EXPECT_EQ(qb::testing::read_file(dir_->path() / "token"), "cf-secret-1\n");

  stop();
  EXPECT_TRUE(qb::testing::gone_within(pid));
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(tunnels_->public_urls().empty());
}

TEST_F(DaemonTunnelTest, LocaltunnelKeepsRunningWhileItTalksAndFailsWhenItEndsEarly) {
  const std::string dir = program_dir();
  // Much more output after the URL than a pipe holds: it must be read, not closed.
  qb::testing::write_script(bin_ / "npx",
                            "echo \"$@\" > '" + dir +
                                "/args'\n"
                                "echo 'your url is: https://shy-owl-3.loca.lt.'\n"
                                "i=0; while [ $i -lt 4000 ]; do "
                                "echo 'request GET /qb/ 0123456789012345678901234567890123456789'; "
                                "i=$((i+1)); done\n"
                                "echo $$ > '" +
                                dir +
                                "/pid'\n"
                                "exec sleep 300");
  // A line is 58 bytes with its newline, so 4000 of them make 232000 bytes, against 65536 in a
  // default Linux pipe. With no reader the script would block in echo, and with a closed pipe its
  // writes would fail. The pid file is written after the loop and so shows that the output was
  // drained.
  start(R"({"tunnel":{"provider":"localtunnel"}})");
  EXPECT_TRUE(reads({"localtunnel", "https://shy-owl-3.loca.lt", tunnels::Running{}}));
  const pid_t pid = pid_in("pid");
  EXPECT_GT(pid, 0);  // it got past all of its output
  EXPECT_EQ(qb::testing::read_file(dir_->path() / "args"), "localtunnel --port 41999\n");
  stop();
  EXPECT_TRUE(qb::testing::gone_within(pid));

  // The second program ends without a URL. The expected error speaks of the closed output, not of
  // exit code 3.
  qb::testing::write_script(bin_ / "npx", "echo 'starting'\nexit 3");
  start(R"({"tunnel":{"provider":"localtunnel"}})");
  EXPECT_TRUE(reads({"localtunnel", std::nullopt,
                     tunnels::Failed{"localtunnel closed stdout before printing URL"}}));
}

TEST_F(DaemonTunnelTest, AMissingProgramFailsWithTheHint) {
  // Spaces and capitals in the provider name are accepted: the error below names plain tailscale.
  start(R"({"tunnel":{"provider":" TailScale "}})");
  EXPECT_TRUE(qb::testing::eventually([&] {
    const auto entries = list();
    if (entries.size() != 1) return false;
    const auto* failed = std::get_if<tunnels::Failed>(&entries[0].status);
    // Only the start of the message is compared; what follows the parenthesis is left open.
    return failed != nullptr && failed->error.starts_with("Failed to spawn tailscale (");
  }));
}

}  // namespace
}  // namespace qb::server::daemon
