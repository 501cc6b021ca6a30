// Test label: concurrent

#include <gtest/gtest.h>

#include "core/process/kill.h"
#include "core/process/registry.h"
#include "core/tunnels/manager.h"
#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

// A fake tunnel program: a shell that starts one process in its group and one that leaves for a
// session of its own, reports its own id, theirs and its public URL on one line, and then waits
// for them.
constexpr const char* kFakeTunnel = R"(sleep 600 &
in_group=$!
setsid sleep 600 &
stray=$!
echo "pids $$ $in_group $stray your url is: https://quiet-fox.trycloudflare.com"
wait
)";

class TunnelStop : public ProcessTest {
 protected:
  // The fake tunnel, registered with the registry as the Cloudflare provider would do it.
  std::uint64_t start_fake_tunnel() {
    process::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", kFakeTunnel};
    for (auto& [k, v] : process::env::read_process_env()) cmd.env.emplace_back(k, v);
    cmd.out = process::Stdio::Piped;
    cmd.marker_kind = "tunnel";
    auto child = process::Child::spawn(runtime_.executor(), cmd);
    EXPECT_TRUE(child.has_value());
    out_ = child->take_stdout();
    const std::string line = read_line(*out_);
    pids_ = parse_pids(line);
    if (const auto at = line.find("https://"); at != std::string::npos) url_ = line.substr(at);
    return registry_->register_child(process::ChildKind::Tunnel, std::string("cloudflare"),
                                     std::move(*child));
  }

  std::shared_ptr<process::ChildRegistry> registry_ = std::make_shared<process::ChildRegistry>();
  tunnels::TunnelManager manager_ = tunnels::TunnelManager::start(runtime_.executor(), registry_);
  std::optional<process::Pipe> out_;
  std::vector<std::uint32_t> pids_;  // the shell itself, its group member, its stray
  std::string url_;
};

TEST_F(TunnelStop, TheTunnelsProcessTreeHasEndedBeforeTheAnswer) {
  bool handle_stopped = false;
  manager_.register_tunnel("cloudflare", [&handle_stopped] { handle_stopped = true; });
  const auto id = start_fake_tunnel();
  ASSERT_EQ(pids_.size(), 3u);
  manager_.set_child_id("cloudflare", id);
  manager_.set_public_url("cloudflare", url_);
  ASSERT_TRUE(runtime_.block_on(manager_.status_list()).has_value());  // the posts are served
  ASSERT_EQ(manager_.public_urls(),
            std::vector<std::string>{"https://quiet-fox.trycloudflare.com"});

  const auto stopped = runtime_.block_on(manager_.stop_tunnel("cloudflare"));
  EXPECT_EQ(stopped, true);
  EXPECT_TRUE(handle_stopped);
  for (auto pid : pids_) EXPECT_TRUE(process_ended(pid)) << pid;  // no waiting after the answer
  EXPECT_TRUE(manager_.public_urls().empty());
  EXPECT_FALSE(registry_->unregister(id).has_value());  // released from the registry
  EXPECT_TRUE(runtime_.block_on(manager_.status_list()).value().empty());
}

// The process was taken back from the registry before the stop (by the task that waits for it):
// the stop answers yes all the same and leaves the process to its holder.
TEST_F(TunnelStop, AProcessNoLongerInTheRegistryIsLeftToItsHolder) {
  manager_.register_tunnel("cloudflare");
  const auto id = start_fake_tunnel();
  manager_.set_child_id("cloudflare", id);
  auto held = registry_->unregister(id);
  ASSERT_TRUE(held.has_value());

  EXPECT_EQ(runtime_.block_on(manager_.stop_tunnel("cloudflare")), true);
  EXPECT_FALSE(process_gone(pids_.front()));
  const auto ec =
      runtime_.block_on(process::kill::kill_process_tree_and_wait(pids_.front(), *held));
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace qb::testing
