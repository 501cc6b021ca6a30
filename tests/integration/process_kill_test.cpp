// Test label: concurrent

#include "core/process/kill.h"

#include "core/testing/files.h"
#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

using ProcessTreeKill = ProcessTest;

TEST_F(ProcessTreeKill, TreeWithStrayIsGoneAndChildReaped) {
  auto child = process::Child::spawn(runtime_.executor(), helper_command({"tree"}));
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  const auto pids = parse_pids(read_line(*out));
  ASSERT_EQ(pids.size(), 3u);  // the child, its grandchild in the group, a stray in its own session
  auto ec = runtime_.block_on(process::kill::kill_process_tree(child->id(), *child));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(child->id().has_value());  // reaped
  for (auto pid : pids) EXPECT_TRUE(ended_within(pid)) << pid;
}

TEST_F(ProcessTreeKill, ChildThatAlreadyExitedOrHasNoRecordedId) {
  struct Case {
    std::vector<std::string> args;
    bool wait_first;
    bool record_id;
  };
  for (const auto& c : {Case{{"exit", "0"}, true, true}, Case{{"sleep"}, false, false}}) {
    auto child = process::Child::spawn(runtime_.executor(), helper_command(c.args));
    ASSERT_TRUE(child.has_value());
    const auto pid = child->id();
    if (c.wait_first) {
      ASSERT_TRUE(runtime_.block_on(child->wait()).has_value());
    }
    auto ec = runtime_.block_on(
        process::kill::kill_process_tree(c.record_id ? pid : std::nullopt, *child));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(child->id().has_value());
    EXPECT_TRUE(process_ended(*pid));
  }
}

// A recorded id outlives the reap and may be handed to another process: that process is neither
// frozen nor stripped of its descendants. Here the id is that of a live process outside any
// group of its own (a grandchild of "tree", parent of its stray).
TEST_F(ProcessTreeKill, RecordedIdOfAReapedChildLeavesItsNewOwnerAlone) {
  auto tree = process::Child::spawn(runtime_.executor(), helper_command({"tree"}));
  ASSERT_TRUE(tree.has_value());
  auto out = tree->take_stdout();
  const auto pids = parse_pids(read_line(*out));
  ASSERT_EQ(pids.size(), 3u);
  auto reaped = process::Child::spawn(runtime_.executor(), helper_command({"exit", "0"}));
  ASSERT_TRUE(reaped.has_value());
  ASSERT_TRUE(runtime_.block_on(reaped->wait()).has_value());

  EXPECT_FALSE(runtime_.block_on(process::kill::kill_process_tree(pids[1], *reaped)));
  const auto stopped = [](std::uint32_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  };
  EXPECT_FALSE(eventually([&] { return stopped(pids[1]) || process_ended(pids[2]); },
                          std::chrono::milliseconds(500)));

  EXPECT_FALSE(runtime_.block_on(process::kill::kill_process_tree(tree->id(), *tree)));
  for (auto pid : pids) EXPECT_TRUE(ended_within(pid)) << pid;
}

}  // namespace
}  // namespace qb::testing
