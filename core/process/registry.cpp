/*
 * Keeps the children this program has started or adopted, and ends them together. insert files a
 * child under a fresh id, unregister hands an owned one back, and kill_all empties the map and
 * kills the entries with the processes found below them. The map and the id counter are guarded by
 * mu_. The functions in the registry namespace deal with leftovers of runs that have ended: they
 * know them by the marker in their environment, look for the owner it names and kill those whose
 * owner is gone.
 */
#include "core/process/registry.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/config/paths.h"
#include "core/log/log.h"
#include "core/platform/error.h"

namespace qb::process {

namespace {

constexpr std::string_view kTarget = "common::process::registry";

std::string optional_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  log::info(kTarget, f, std::forward<Args>(args)...);
}

// None also when an adopted child came without an id callback; kill_all then skips the search for
// descendants.
std::optional<std::uint32_t> child_id(const std::variant<Child, AdoptedChild>& child) {
  if (const auto* own = std::get_if<Child>(&child)) return own->id();
  const auto& adopted = std::get<AdoptedChild>(child);
  return adopted.id ? adopted.id() : std::nullopt;
}

// An adopted child without a kill callback counts as success, because an empty error_code tests
// false.
std::error_code start_kill(std::variant<Child, AdoptedChild>& child) {
  if (auto* own = std::get_if<Child>(&child)) return own->start_kill();
  auto& adopted = std::get<AdoptedChild>(child);
  return adopted.start_kill ? adopted.start_kill() : std::error_code();
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind missing
// here; the last return serves values that no case names.
std::string_view log_name(ChildKind kind) {
  switch (kind) {
    case ChildKind::ChannelPlugin:
      return "ChannelPlugin";
    case ChildKind::AcpAgent:
      return "AcpAgent";
    case ChildKind::Pty:
      return "Pty";
    case ChildKind::Tunnel:
      return "Tunnel";
    case ChildKind::SearchProvider:
      return "SearchProvider";
  }
  return "Unknown";
}

std::string_view event_name(ChildKind kind) {
  switch (kind) {
    case ChildKind::ChannelPlugin:
      return "channel_plugin";
    case ChildKind::AcpAgent:
      return "acp_agent";
    case ChildKind::Pty:
      return "pty";
    case ChildKind::Tunnel:
      return "tunnel";
    case ChildKind::SearchProvider:
      return "search_provider";
  }
  return "unknown";
}

std::shared_ptr<ChildRegistry> ChildRegistry::global() {
  // Never destroyed: a child's owner may still unregister it while static objects are being torn
  // down.
  static const auto* registry =
      new std::shared_ptr<ChildRegistry>(std::make_shared<ChildRegistry>());
  return *registry;
}

std::uint64_t ChildRegistry::insert(ChildKind kind, std::string label,
                                    std::variant<Child, AdoptedChild> child) {
  util::MutexLock lk(mu_);
  const auto id = next_id_++;
  // Logged before the emplace, which moves both the child and the label away.
  note("[child-registry] register id={} kind={} label={} pid={}", id, log_name(kind), label,
       optional_pid(child_id(child)));
  entries_.emplace(id, Entry{std::move(child), std::move(label), kind});
  return id;
}

std::uint64_t ChildRegistry::register_child(ChildKind kind, std::string label, Child child) {
  return insert(kind, std::move(label), std::move(child));
}

std::uint64_t ChildRegistry::register_adopted(ChildKind kind, std::string label,
                                              AdoptedChild child) {
  return insert(kind, std::move(label), std::move(child));
}

// An unknown id and an adopted child both give nothing, but the adopted one's entry is removed all
// the same.
std::optional<Child> ChildRegistry::unregister(std::uint64_t id) {
  util::MutexLock lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  note("[child-registry] remove id={} kind={} label={}", id, log_name(it->second.kind),
       it->second.label);
  std::optional<Child> child;
  if (auto* own = std::get_if<Child>(&it->second.child)) child = std::move(*own);
  entries_.erase(it);
  return child;
}

void ChildRegistry::kill_all() {
  std::unordered_map<std::uint64_t, Entry> taken;
  {
    util::MutexLock lk(mu_);
    // Only the swap runs under the lock, so the kills below hold up no other caller; from here on
    // unregister no longer finds these ids.
    taken.swap(entries_);
  }
  note("[child-registry] kill_all: {} child(ren)", taken.size());
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (auto& [id, entry] : taken) {
    const auto root = child_id(entry.child);
    if (root) {
      // Taken afresh for each root, and before the root itself is killed: once it dies, its
      // children get another parent and the links no longer lead to them.
      const auto table = snapshot_processes();
      const auto tree = descendants(table, *root);
      std::size_t killed = 0;
      // Backwards, so that children go before their parents: found as 3, 4, 2, they are killed as
      // 2, 4, 3.
      for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        const auto pid = *it;
        auto info = table.find(pid);
        if (pid == self || info == table.end()) continue;
        note("[child-registry] killing descendant root_pid={} kind={} label={} pid={} name={}",
             *root, log_name(entry.kind), entry.label, pid, info->second.name);
        if (kill_single(pid)) {
          ++killed;
        } else {
          note("[child-registry] failed to kill descendant root_pid={} pid={}", *root, pid);
        }
      }
      if (killed > 0) {
        note("[child-registry] killed {} descendant(s) for id={} kind={} label={} pid={}", killed,
             id, log_name(entry.kind), entry.label, *root);
      }
    }
    if (auto ec = start_kill(entry.child)) {
      note("[child-registry] start_kill failed id={} label={}: {}", id, entry.label,
           platform::os_error_text(ec));
    } else {
      note("[child-registry] killed id={} kind={} label={} pid={}", id, log_name(entry.kind),
           entry.label, optional_pid(root));
    }
  }
  // Dropping the entries kills what is left of each group and reaps each child.
}

namespace registry {

// Tells whether a process belongs to this data directory, even if its owner still runs; that
// question is left to is_orphan.
std::optional<OrphanCandidate> classify_process(std::uint32_t self_pid, std::string_view data_id,
                                                const ProcessInfo& info) {
  if (info.pid == self_pid || !info.marker) return std::nullopt;
  auto marker = parse_marker(*info.marker);
  if (!marker || marker->data_id != data_id) return std::nullopt;
  return OrphanCandidate{marker->kind, info.pid, command_line(info)};
}

// The owner's pid alone does not prove that it still runs. If the marker names owner 500 started
// at 9000 and the table shows 500 started at 12000, the pid was reused and the child is an orphan.
// The table must be a full snapshot, since an owner left out of it counts as gone.
bool is_orphan(const ProcessInfo& info, const ProcessTable& table) {
  if (!info.marker) return false;
  auto marker = parse_marker(*info.marker);
  if (!marker) return false;
  auto owner = table.find(marker->owner_pid);
  return owner == table.end() || owner->second.start_time != marker->owner_start;
}

// Kills each orphan by itself, without a search for descendants; processes below it that inherited
// the marker are matched on their own.
void orphan_sweep(const ProcessTable& table, std::string_view data_id, std::uint32_t self_pid) {
  std::size_t killed = 0;
  for (const auto& [pid, info] : table) {
    auto candidate = classify_process(self_pid, data_id, info);
    if (!candidate || !is_orphan(info, table)) continue;
    std::string ppid = info.ppid ? fmt::format("Some({})", *info.ppid) : std::string("None");
    note("[child-registry] orphan_sweep: killing pid={} ppid={} kind={} cmd={}", pid, ppid,
         candidate->kind, candidate->cmd);
    if (kill_checked(info)) {
      ++killed;
    } else {
      note("[child-registry] orphan_sweep: failed to kill pid={}", pid);
    }
  }
  if (killed > 0) note("[child-registry] orphan_sweep: killed {} orphan(s)", killed);
}

void orphan_sweep() {
  orphan_sweep(snapshot_processes(), data_dir_identity(config::data_dir()),
               static_cast<std::uint32_t>(::getpid()));
}

}  // namespace registry

}  // namespace qb::process
