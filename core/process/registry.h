#pragma once

// The program-wide list of the children this program holds a handle to, so that nothing it
// started outlives it (kill_all at stop), and the sweep at start that removes the leftovers of
// an earlier run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "core/process/child.h"
#include "core/process/marker.h"
#include "core/process/proc_table.h"
#include "core/util/mutex.h"

namespace qb::process {

enum class ChildKind : std::uint8_t {
  ChannelPlugin = 0,
  AcpAgent = 1,
  Pty = 2,
  Tunnel = 3,
  SearchProvider = 4,
};

// "ChannelPlugin", "AcpAgent", ... as the registry's log lines print them.
std::string_view log_name(ChildKind kind);
// "channel_plugin", "acp_agent", ... as the supervisor's events print them (and the marker).
std::string_view event_name(ChildKind kind);

// A child whose owner keeps its handle to wait for it (a program on a pseudo-terminal, for one),
// known to the registry by how to read its process id and how to kill it. Both functions may be
// called from any thread, also after the child has exited.
struct AdoptedChild {
  // The process id while the child has not been reaped; none afterwards.
  std::function<std::optional<std::uint32_t>()> id;
  // Starts a forced kill without waiting for the exit; succeeds and does nothing once the child
  // has been reaped.
  std::function<std::error_code()> start_kill;
};

class ChildRegistry {
 public:
  struct Entry {
    std::variant<Child, AdoptedChild> child;
    std::string label;
    ChildKind kind;
  };

  ChildRegistry() = default;
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // The process-wide registry, created on first use.
  static std::shared_ptr<ChildRegistry> global();

  // Takes the child in and returns its id (0, 1, 2, ... never reused during a run).
  std::uint64_t register_child(ChildKind kind, std::string label, Child child) EXCLUDES(mu_);
  std::uint64_t register_child(ChildKind kind, std::string_view label, Child child) {
    return register_child(kind, std::string(label), std::move(child));
  }

  // Takes in a child that its owner keeps holding (and reaping); ids as for register_child.
  std::uint64_t register_adopted(ChildKind kind, std::string label, AdoptedChild child)
      EXCLUDES(mu_);

  // Hands the child back and forgets it; none when no entry has this id. An adopted child is
  // forgotten and not handed back (its owner holds it).
  std::optional<Child> unregister(std::uint64_t id) EXCLUDES(mu_);

  // Takes every entry out and kills each child with its descendants. Returns once every kill
  // has been attempted; the handles are dropped, which reaps each spawned child with a bounded
  // wait (adopted children are reaped by their owners).
  void kill_all() EXCLUDES(mu_);

 private:
  std::uint64_t insert(ChildKind kind, std::string label, std::variant<Child, AdoptedChild> child)
      EXCLUDES(mu_);

  util::Mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

namespace registry {

// One process the sweep will end.
struct OrphanCandidate {
  std::string kind;  // the kind recorded in its marker
  std::uint32_t pid = 0;
  std::string cmd;  // its arguments joined with blanks
};

// A process is a candidate when it carries the child marker of this data directory and it is
// not the current process. Processes without a marker (anything this program did not start,
// and anything of another user) never are.
std::optional<OrphanCandidate> classify_process(std::uint32_t self_pid, std::string_view data_id,
                                                const ProcessInfo& info);

// Whether the run that started the marked process has ended: its owner pid is not in the table
// or is now a different process (another start time).
bool is_orphan(const ProcessInfo& info, const ProcessTable& table);

// Kills every marked process of this data directory whose owning run has ended. Logs only.
void orphan_sweep();
// The same over a given table (the kill still goes to the real processes).
void orphan_sweep(const ProcessTable& table, std::string_view data_id, std::uint32_t self_pid);

}  // namespace registry

}  // namespace qb::process
