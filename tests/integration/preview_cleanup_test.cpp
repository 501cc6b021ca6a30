// Test label: concurrent

#include "core/previews/previews.h"

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/log/log.h"
#include "core/previews/kill.h"
#include "core/previews/registrations.h"
#include "tests/integration/process_fixture.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

std::uint16_t port_of(const std::string& line) {
  EXPECT_TRUE(line.starts_with("port ")) << line;
  return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
}

class PreviewCleanup : public ProcessTest {
 protected:
  // A listener this program starts (it carries the run marker), its port and pid.
  struct OurServer {
    process::Child child;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
  };
  std::optional<OurServer> start_our_server() {
    auto child = process::Child::spawn(runtime_.executor(), helper_command({"listen"}));
    if (!child) return std::nullopt;
    auto out = child->take_stdout();
    const auto port = port_of(read_line(*out));
    const auto pid = *child->id();
    return OurServer{std::move(*child), port, pid};
  }
};

// A dev server this program started and one it did not, both listed in the clean-up record of a
// run that crashed: the start ends ours and leaves the other one running.
TEST_F(PreviewCleanup, StartEndsOurDevServersAndSparesForeignOnes) {
  auto ours = start_our_server();
  ASSERT_TRUE(ours);
  const auto our_port = ours->port;
  const auto our_pid = ours->pid;
  Child stranger({proc_helper(), "listen"});
  const auto line = stranger.read_line();
  ASSERT_TRUE(line);
  const auto foreign_port = port_of(*line);

  EXPECT_EQ(previews::kill::listening_pids(our_port), std::vector<std::uint32_t>{our_pid});
  EXPECT_EQ(previews::kill::listening_pids(foreign_port),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(stranger.pid())});

  const auto record = config::state_file_path(previews::registrations::kCleanupFileName);
  std::filesystem::create_directories(record.parent_path());
  ASSERT_TRUE(fs::write_atomic(record, previews::registrations::encode_ports(
                                           std::vector<std::uint16_t>{foreign_port, our_port})));
  log::CaptureSink logs;
  previews::cleanup_previews();

  EXPECT_TRUE(eventually([&] { return process_ended(our_pid); }));
  EXPECT_TRUE(logs.contains("[preview] kill: listener pid=" + std::to_string(our_pid) +
                            " port=" + std::to_string(our_port) + " killed=true"));
  EXPECT_TRUE(logs.contains("[preview] kill: listener pid=" + std::to_string(stranger.pid()) +
                            " port=" + std::to_string(foreign_port) +
                            " was not started by this program; left running"));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(process_ended(static_cast<std::uint32_t>(stranger.pid())));
  // A port nobody listens on any more.
  log::CaptureSink again;
  previews::kill::kill_port_owners(our_port);
  EXPECT_TRUE(
      again.contains("[preview] kill: port " + std::to_string(our_port) + " has no listener"));
  stranger.kill_hard();
  EXPECT_TRUE(WIFSIGNALED(stranger.wait()));  // it was alive until now
}

// Removing a server preview ends its server unless another preview still shows that port, and
// never touches this process's own listener.
TEST_F(PreviewCleanup, RemovalEndsTheServerOfTheLastPreviewOfAPort) {
  auto server = start_our_server();
  ASSERT_TRUE(server);
  const auto port = server->port;
  const auto pid = server->pid;
  TempDir a{"ws-a"};
  TempDir b{"ws-b"};
  const auto first = previews::register_server_preview(port, a.path(), "A");
  const auto second = previews::register_server_preview(port, b.path(), "B");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(previews::store::remove_preview(first->slug));
  EXPECT_FALSE(process_ended(pid));
  EXPECT_TRUE(previews::store::remove_preview(second->slug));
  EXPECT_TRUE(eventually([&] { return process_ended(pid); }));

  // The daemon's own port: protected, and this process is never its own listener's killer.
  Child stranger({proc_helper(), "listen"});
  const auto line = stranger.read_line();
  ASSERT_TRUE(line);
  const auto protected_port = port_of(*line);
  previews::kill::protect_port(protected_port);
  log::CaptureSink logs;
  previews::kill::kill_port_owners(protected_port);
  EXPECT_TRUE(logs.contains("port " + std::to_string(protected_port) +
                            " belongs to this program; left alone"));
  stranger.kill_hard();
  (void)stranger.wait();
}

}  // namespace
}  // namespace qb::testing
