// Test label: concurrent

#include "core/process/registry.h"

#include "core/log/log.h"
#include "tests/integration/process_fixture.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

using ProcessRegistry = ProcessTest;

TEST_F(ProcessRegistry, SweepKillsMarkedLeftoversOnlyAndSparesOthers) {
  // Leftovers: the descendants of a helper run that has ended without clean-up. They carry the
  // marker of this data directory with an owner that no longer runs.
  auto leftover = process::Child::spawn(runtime_.executor(), helper_command({"leftover"}));
  ASSERT_TRUE(leftover.has_value());
  auto out = leftover->take_stdout();
  const auto pids = parse_pids(read_line(*out));
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_TRUE(runtime_.block_on(leftover->wait()).has_value());
  // The parent-death signal has ended the helper's own child; its descendants are left.
  ASSERT_TRUE(ended_within(pids[0]));
  ASSERT_FALSE(process_ended(pids[1]));
  ASSERT_FALSE(process_ended(pids[2]));

  // Not leftovers: a process without a marker, and a marked child of this (living) run.
  Child stranger({proc_helper(), "sleep"});
  ASSERT_EQ(stranger.read_line(), "ready");
  auto ours = process::Child::spawn(runtime_.executor(), helper_command({"sleep"}));
  ASSERT_TRUE(ours.has_value());
  auto ours_out = ours->take_stdout();
  ASSERT_EQ(read_line(*ours_out), "ready");

  log::CaptureSink logs;
  process::registry::orphan_sweep();
  EXPECT_TRUE(eventually([&] { return process_ended(pids[1]) && process_ended(pids[2]); }));
  EXPECT_TRUE(logs.contains("[child-registry] orphan_sweep: killed 2 orphan(s)"));
  EXPECT_TRUE(logs.contains("kind=plugin cmd=" + proc_helper() + " tree"));
  EXPECT_FALSE(process_ended(*ours->id()));
  EXPECT_EQ(stranger.read_line(std::chrono::milliseconds(0)), std::nullopt);
  stranger.kill_hard();
  EXPECT_TRUE(WIFSIGNALED(stranger.wait()));  // it was alive until now
}

TEST_F(ProcessRegistry, KillAllEndsEveryChildWithItsDescendants) {
  process::ChildRegistry registry;
  auto tree = process::Child::spawn(runtime_.executor(), helper_command({"tree"}));
  ASSERT_TRUE(tree.has_value());
  auto out = tree->take_stdout();
  const auto pids = parse_pids(read_line(*out));
  ASSERT_EQ(pids.size(), 3u);
  auto exited = process::Child::spawn(runtime_.executor(), helper_command({"exit", "0"}));
  ASSERT_TRUE(exited.has_value());
  ASSERT_TRUE(runtime_.block_on(exited->wait()).has_value());  // reaped: no pid any more

  EXPECT_EQ(registry.register_child(process::ChildKind::ChannelPlugin, std::string("tree"),
                                    std::move(*tree)),
            0u);
  EXPECT_EQ(registry.register_child(process::ChildKind::Tunnel, std::string_view("gone"),
                                    std::move(*exited)),
            1u);
  log::CaptureSink logs;
  registry.kill_all();
  for (auto pid : pids) EXPECT_TRUE(ended_within(pid)) << pid;
  EXPECT_TRUE(logs.contains("[child-registry] kill_all: 2 child(ren)"));
  EXPECT_TRUE(
      logs.contains("[child-registry] killed 2 descendant(s) for id=0 kind=ChannelPlugin "
                    "label=tree pid=" +
                    std::to_string(pids[0])));
  EXPECT_TRUE(logs.contains("[child-registry] killed id=1 kind=Tunnel label=gone pid=None"));

  // Taken entries are gone; ids keep counting.
  EXPECT_FALSE(registry.unregister(0).has_value());
  auto next = process::Child::spawn(runtime_.executor(), helper_command({"exit", "0"}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(registry.register_child(process::ChildKind::Pty, std::string("next"), std::move(*next)),
            2u);
  registry.kill_all();
  EXPECT_TRUE(logs.contains("[child-registry] kill_all: 1 child(ren)"));
}

}  // namespace
}  // namespace qb::testing
