/*
 * Finds the processes listening on a TCP port and forcibly ends those that belong to this
 * program's data directory. kill_port_owners runs the whole path: it stops at a protected port,
 * collects pids from the kernel's socket tables and descriptor links, then passes them with a
 * process snapshot to end_listeners, which decides pid by pid. The table parsers work on text
 * alone. The set of protected ports is shared between threads under its mutex, and a port has to
 * be entered there before a kill for it is requested.
 */
#include "core/previews/kill.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/process/marker.h"
#include "core/process/registry.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::previews::kill {

namespace {

constexpr std::string_view kTarget = "common::previews::kill";

// Treats carriage return as a separator, so a CRLF line end does not stick to the last column. The
// returned views point into the line's text, which must outlive them.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // After trailing blanks start equals the line's length, and this check keeps an empty column
    // out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole text is consumed and fits N: for 16 bits "300" passes, while
// "300x", "70000" and an empty text give nullopt.
template <class N>
std::optional<N> number(std::string_view text, int base = 10) {
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

template <class T>
void sort_unique(std::vector<T>& values) {
  // unique removes only neighbouring duplicates, so the values must be sorted first.
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    // A last line without a newline has been delivered by now. Going on would compute npos + 1,
    // which wraps to 0, and repeat that line forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

util::Mutex protected_mu;
std::set<std::uint16_t> protected_ports GUARDED_BY(protected_mu);

}  // namespace

std::vector<std::uint32_t> parse_netstat_listeners(std::string_view output, std::uint16_t port) {
  // The column views below point into this string, so it has to live until the loop is done.
  const std::string text = text::to_utf8_lossy(output);
  std::vector<std::uint32_t> pids;
  for_each_line(std::string_view(text), [&](std::string_view line) {
    const auto cols = columns(line);
    if (cols.size() < 5 || !iequals(cols[3], "listening")) return;
    // Splits at the last colon because an IPv6 address has its own: "[::]:300" gives "300".
    const auto colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) return;
    auto port_text = cols[1].substr(colon + 1);
    // from_chars accepts no leading plus sign, so one is removed before parsing.
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    const auto local = number<std::uint16_t>(port_text);
    const auto pid = number<std::uint32_t>(cols[4]);
    if (local && *local == port && pid) pids.push_back(*pid);
  });
  sort_unique(pids);
  return pids;
}

std::vector<std::uint64_t> parse_proc_net_listeners(std::string_view table, std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout
  // inode": the local address is HEXADDR:HEXPORT, state 0A is LISTEN, the inode is column 10.
  std::vector<std::uint64_t> inodes;
  for_each_line(table, [&](std::string_view line) {
    const auto cols = columns(line);
    // The header line drops out here too, since its fourth column is "st".
    if (cols.size() < 10 || cols[3] != "0A") return;
    const auto colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) return;
    // The port is hexadecimal: "0BB8" is 3000.
    const auto local = number<std::uint16_t>(cols[1].substr(colon + 1), 16);
    const auto inode = number<std::uint64_t>(cols[9]);
    if (local && *local == port && inode && *inode != 0) inodes.push_back(*inode);
  });
  sort_unique(inodes);
  return inodes;
}

std::vector<std::uint32_t> listening_pids(std::uint16_t port) {
  // Holds the link text a socket descriptor shows under /proc, so inode 111 becomes "socket:[111]"
  // and can be compared directly with a link target.
  std::set<std::string> wanted;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = fs::read_file(table);
    // An unreadable table is skipped, so a system without the IPv6 one still reports its IPv4
    // listeners.
    if (!text) continue;
    for (auto inode : parse_proc_net_listeners(*text, port))
      wanted.insert("socket:[" + std::to_string(inode) + "]");
  }
  std::vector<std::uint32_t> pids;
  if (wanted.empty()) return pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Process directories have purely numeric names; entries such as "self" or "net" fail the
    // parse and are skipped.
    const auto pid = number<std::uint32_t>(it->path().filename().native());
    if (!pid) continue;
    // Each process gets its own error code. A descriptor directory that cannot be opened then
    // skips that process alone, whereas an error in ec would end the outer walk.
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fd_ec), fd_end;
         !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd->path(), link_ec);
      if (!link_ec && wanted.contains(target.native())) {
        pids.push_back(*pid);
        break;
      }
    }
  }
  sort_unique(pids);
  return pids;
}

void protect_port(std::uint16_t port) {
  util::MutexLock lock(protected_mu);
  protected_ports.insert(port);
}

bool is_protected_port(std::uint16_t port) {
  util::MutexLock lock(protected_mu);
  return protected_ports.contains(port);
}

std::vector<ListenerOutcome> end_listeners(std::uint16_t port,
                                           const std::vector<std::uint32_t>& pids,
                                           const process::ProcessTable& table,
                                           std::string_view data_id, std::uint32_t self_pid) {
  std::vector<std::uint32_t> sorted = pids;
  sort_unique(sorted);
  std::vector<ListenerOutcome> outcomes;
  for (auto pid : sorted) {
    ListenerOutcome outcome{.pid = pid};
    const auto it = table.find(pid);
    // A pid absent from the table cannot be classified, so it is never killed.
    if (it != table.end() &&
        process::registry::classify_process(self_pid, data_id, it->second).has_value()) {
      outcome.ours = true;
      outcome.killed = process::kill_checked(it->second);
    }
    // Covers listeners that are ours and those absent from the table, which report killed=false;
    // the other message needs a table entry that was found to be foreign.
    if (outcome.ours || it == table.end()) {
      log::info(kTarget, "[preview] kill: listener pid={} port={} killed={}", pid, port,
                outcome.killed);
    } else {
      log::info(
          kTarget,
          "[preview] kill: listener pid={} port={} was not started by this program; left running",
          pid, port);
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

void kill_port_owners(std::uint16_t port) {
  if (is_protected_port(port)) {
    log::info(kTarget, "[preview] kill: port {} belongs to this program; left alone", port);
    return;
  }
  const auto pids = listening_pids(port);
  if (pids.empty()) {
    log::info(kTarget, "[preview] kill: port {} has no listener", port);
    return;
  }
  // The snapshot is taken after the pids are known. A listener that exited in between is absent
  // from it and therefore left alone.
  end_listeners(port, pids, process::snapshot_processes(),
                process::data_dir_identity(config::data_dir()), platform::current_pid());
}

}  // namespace qb::previews::kill
