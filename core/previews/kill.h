#pragma once

// Stopping the processes that listen on a preview's TCP port. Only processes this program started
// are ever ended: those that carry this data directory's run marker (as the orphan sweep finds
// them), never this process itself and never on a port the daemon protects (its own listeners).
// A foreign listener is left running and reported.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/proc_table.h"

namespace qb::previews::kill {

// The Windows listener table: "netstat" run with these arguments, without a console window.
inline constexpr std::string_view kNetstatProgram = "netstat";
inline constexpr std::string_view kNetstatArgs[] = {"-ano", "-p", "TCP"};

// The process ids listening on `port` in netstat's table, sorted and without duplicates: a line
// counts when it has at least five columns, its fourth is "listening" (any ASCII case), the text
// after the last ":" of its second is the port (an optional "+" allowed) and its fifth a pid.
std::vector<std::uint32_t> parse_netstat_listeners(std::string_view output, std::uint16_t port);

// The socket inodes in LISTEN state on local port `port` in a /proc/net/tcp or tcp6 table.
std::vector<std::uint64_t> parse_proc_net_listeners(std::string_view table, std::uint16_t port);

// The process ids (sorted, distinct) holding a listening TCP socket on `port`, found through
// /proc/net/tcp{,6} and the descriptors of the processes this user may read.
std::vector<std::uint32_t> listening_pids(std::uint16_t port);

// Marks a port as the daemon's own: kill_port_owners leaves its listeners alone.
void protect_port(std::uint16_t port);
bool is_protected_port(std::uint16_t port);

// What happened to one listener.
struct ListenerOutcome {
  std::uint32_t pid = 0;
  bool ours = false;    // carries our run marker and is not this process
  bool killed = false;  // forced termination succeeded
};

// Ends the listeners in `pids` that are ours according to `table`, in ascending order; logs one
// INFO line per pid. `self_pid` and foreign processes are never signalled.
std::vector<ListenerOutcome> end_listeners(std::uint16_t port,
                                           const std::vector<std::uint32_t>& pids,
                                           const process::ProcessTable& table,
                                           std::string_view data_id, std::uint32_t self_pid);

// Finds the listeners of `port` and ends ours among them. Outcomes are logged only.
void kill_port_owners(std::uint16_t port);

}  // namespace qb::previews::kill
