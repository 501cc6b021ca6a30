/*
 * Checks the listener parsers on literal tables, the ownership decision on a hand-built process
 * table, and the set of protected ports. No socket is opened and no real process is needed. The
 * ownership test makes its markers with format_marker, so it passes only if the classification
 * understands what that function writes.
 */
#include "core/previews/kill.h"

#include <gtest/gtest.h>

#include "core/process/marker.h"

namespace qb::previews::kill {
namespace {

TEST(PreviewKill, NetstatTableListenersOfOnePort) {
  // The rows vary one condition at a time: state, letter case, address form, port, plus sign, pid
  // text and number of columns. The "x" row has no numeric pid, and the one after it has only four
  // columns.
  const std::string table =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:300            0.0.0.0:0              LISTENING       40\r\n"
      "  TCP    [::]:300               [::]:0                 Listening       40\r\n"
      "  TCP    127.0.0.1:300          0.0.0.0:0              listening       12\r\n"
      "  TCP    127.0.0.1:300          127.0.0.1:5000         ESTABLISHED     77\r\n"
      "  TCP    127.0.0.1:300          127.0.0.1:5001         TIME_WAIT       78\r\n"
      "  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       90\r\n"
      "  TCP    0.0.0.0:+300           0.0.0.0:0              LISTENING       91\r\n"
      "  TCP    0.0.0.0:300            0.0.0.0:0              LISTENING       x\r\n"
      "  TCP    0.0.0.0:300            0.0.0.0:0              LISTENING\r\n"
      "  TCP    0.0.0.0:300 \xff\xfe     0.0.0.0:0              LISTENING       93\r\n";
  // Pid 40 listens on both IPv4 and IPv6 but is reported once. Pid 93 is missing because the stray
  // bytes form a column of their own and push "LISTENING" from fourth to fifth place.
  EXPECT_EQ(parse_netstat_listeners(table, 300), (std::vector<std::uint32_t>{12, 40, 91}));
  EXPECT_EQ(parse_netstat_listeners(table, 3000), std::vector<std::uint32_t>{90});
  // Ports are compared as whole numbers, so 30 matches neither 300 nor 3000.
  EXPECT_TRUE(parse_netstat_listeners(table, 30).empty());
}

TEST(PreviewKill, ProcNetTableListenSockets) {
  // 0BB8 is 3000 and 0BB9 is 3001. Row 1 shares port 3000 but has state 01 instead of 0A, so inode
  // 222 stays out. Row 3 has the longer IPv6 address, which the same parser must handle.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:0BB8 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:0BB9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n";
  EXPECT_EQ(parse_proc_net_listeners(table, 3000), (std::vector<std::uint64_t>{111, 444}));
  EXPECT_EQ(parse_proc_net_listeners(table, 3001), std::vector<std::uint64_t>{333});
}

TEST(PreviewKill, OnlyMarkedProcessesOfThisDataDirectoryAreOurs) {
  const auto marker = [](std::string data_id) {
    return process::format_marker({data_id, 1, 1, "pty"});
  };
  const std::uint32_t self = 4'194'400;  // ids above the kernel's pid limit: no signal lands
  process::ProcessTable table;
  const auto add = [&](std::uint32_t pid, std::optional<std::string> m) {
    process::ProcessInfo info;
    info.pid = pid;
    info.start_time = 1;
    info.marker = std::move(m);
    table.emplace(pid, info);
  };
  add(4'194'401, marker("data1"));  // ours (gone by the time of the kill)
  add(4'194'402, std::nullopt);     // foreign
  add(4'194'403, marker("data2"));  // another installation's
  add(self, marker("data1"));       // the daemon itself
  // Six pids go in unsorted, with 4194401 given twice and 4194404 having no table entry; five
  // outcomes come back in ascending order.
  const auto outcomes = end_listeners(
      3000, {4'194'403, 4'194'401, 4'194'402, self, 4'194'401, 4'194'404}, table, "data1", self);
  ASSERT_EQ(outcomes.size(), 5u);
  // Only 4194401 counts as ours. The process itself carries the same data id but is excluded by
  // its pid, and 4194403 carries another id.
  const std::vector<std::pair<std::uint32_t, bool>> expected{{4'194'400, false},
                                                             {4'194'401, true},
                                                             {4'194'402, false},
                                                             {4'194'403, false},
                                                             {4'194'404, false}};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].pid, expected[i].first);
    EXPECT_EQ(outcomes[i].ours, expected[i].second) << outcomes[i].pid;
    // Holds for the marked process as well, because there is no running process behind its entry
    // to end.
    EXPECT_FALSE(outcomes[i].killed);
  }
}

TEST(PreviewKill, ProtectedPortIsLeftAlone) {
  // The set belongs to the whole process, so this holds only while nothing has protected this port
  // yet.
  EXPECT_FALSE(is_protected_port(61234));
  protect_port(61234);
  EXPECT_TRUE(is_protected_port(61234));
}

}  // namespace
}  // namespace qb::previews::kill
