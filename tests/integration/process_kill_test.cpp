#include "core/process/kill.h"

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
  for (auto pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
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
    EXPECT_TRUE(process_gone(*pid));
  }
}

}  // namespace
}  // namespace qb::testing
