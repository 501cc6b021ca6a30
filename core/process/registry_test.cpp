// Test label: concurrent

#include "core/process/registry.h"

#include <gtest/gtest.h>

namespace qb::process {
namespace {

// The defaults give an unmarked process that started at 100; a test sets only what it is about.
ProcessInfo proc(std::uint32_t pid, std::optional<std::uint32_t> ppid,
                 std::optional<std::string> marker = {}, std::uint64_t start = 100) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = "node";
  p.args = {"node", "plugin.js"};
  p.start_time = start;
  p.marker = std::move(marker);
  return p;
}

TEST(ProcessTree, DescendantsListEveryProcessAfterItsAncestors) {
  // root(10) -> A(20) -> B(30); root -> C(40); 50 is unrelated.
  ProcessTable table;
  for (auto p : {proc(10, 1), proc(20, 10), proc(30, 20), proc(40, 10), proc(50, 1)})
    table.emplace(p.pid, p);
  const auto found = descendants(table, 10);
  // The root is not part of its own descendants, so only 20, 30 and 40 are found.
  ASSERT_EQ(found.size(), 3u);
  auto at = [&](std::uint32_t pid) { return std::find(found.begin(), found.end(), pid); };
  EXPECT_LT(at(20), at(30));  // walked backwards, B dies before A
  EXPECT_NE(at(40), found.end());
  EXPECT_TRUE(descendants(table, 30).empty());
}

TEST(ProcessMarker, RoundTripsAndRejectsMalformedTexts) {
  const ChildMarker m{"00ff", 4242, 987654, "channel_plugin"};
  EXPECT_EQ(format_marker(m), "00ff:4242:987654:channel_plugin");
  EXPECT_EQ(parse_marker(format_marker(m)), m);
  // In turn: a field missing, an empty data directory identity, an owner pid of 0, one that is no
  // number, a negative start time, and a blank inside a number.
  for (const char* bad :
       {"", "00ff:4242:987654", ":1:2:k", "id:0:2:k", "id:x:2:k", "id:1:-2:k", "id:1 :2:k"}) {
    EXPECT_EQ(parse_marker(bad), std::nullopt) << bad;
  }
  // A dot component and a trailing slash are only another spelling of the same directory and must
  // not change the identity.
  EXPECT_EQ(data_dir_identity("/home/a/.quillbay"), data_dir_identity("/home/a/./.quillbay/"));
  EXPECT_NE(data_dir_identity("/home/a/.quillbay"), data_dir_identity("/home/b/.quillbay"));
}

TEST(ProcessOrphanSweep, OnlyMarkedProcessesOfThisDataDirWhoseRunEndedAreCandidates) {
  const std::uint32_t self = 7;
  ProcessTable table;
  // The start times 500 and 600 are what the markers below are compared with.
  table.emplace(self, proc(self, 1, std::nullopt, 500));
  table.emplace(8, proc(8, 1, std::nullopt, 600));  // a living owner of another run
  struct Case {
    const char* what;
    ProcessInfo info;
    bool candidate;
    bool orphan;
  };
  // A marker reads data directory, owner pid, owner start time, kind. With "dead:8:1" process 8
  // exists but started at 600, not at 1, so the owner's pid was reused and its run has ended. The
  // two answers are independent: "another data dir" is an orphan but no candidate, because
  // is_orphan does not look at the data directory.
  const std::vector<Case> cases{
      {"no marker", proc(100, 1), false, false},
      {"another data dir", proc(101, 1, "beef:99:1:plugin"), false, true},
      {"malformed marker", proc(102, 1, "dead:x"), false, false},
      {"owner gone", proc(103, 1, "dead:99:1:plugin"), true, true},
      {"owner pid reused", proc(104, 1, "dead:8:1:acp_agent"), true, true},
      {"owner alive", proc(105, 1, "dead:8:600:plugin"), true, false},
      {"child of this run", proc(106, self, "dead:7:500:plugin"), true, false},
      {"this process", proc(self, 1, "dead:99:1:plugin"), false, true},
  };
  for (const auto& c : cases) {
    auto candidate = registry::classify_process(self, "dead", c.info);
    EXPECT_EQ(candidate.has_value(), c.candidate) << c.what;
    EXPECT_EQ(registry::is_orphan(c.info, table), c.orphan) << c.what;
    if (candidate) {
      EXPECT_EQ(candidate->cmd, "node plugin.js");
    }
  }
}

TEST(ProcessKind, NamesInLogsAndEvents) {
  // The event name is also the kind written into markers, so changing one changes more than log
  // output.
  const std::tuple<ChildKind, const char*, const char*> kinds[] = {
      {ChildKind::ChannelPlugin, "ChannelPlugin", "channel_plugin"},
      {ChildKind::AcpAgent, "AcpAgent", "acp_agent"},
      {ChildKind::Pty, "Pty", "pty"},
      {ChildKind::Tunnel, "Tunnel", "tunnel"},
      {ChildKind::SearchProvider, "SearchProvider", "search_provider"},
  };
  for (const auto& [kind, log, event] : kinds) {
    EXPECT_EQ(log_name(kind), log);
    EXPECT_EQ(event_name(kind), event);
  }
}

}  // namespace
}  // namespace qb::process
