/*
 * Reads /proc into a table of processes and kills single processes by id. snapshot_processes walks
 * the numeric directories and read_process fills one entry from each, with ProcStat splitting the
 * stat line. descendants works on that table alone, so its answer is as old as the snapshot.
 * Because of that gap kill_checked compares the start time again before it signals, while
 * kill_single goes by the bare id.
 */
#include "core/process/proc_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "core/fs/read.h"
#include "core/process/marker.h"

namespace qb::process {

namespace {

// A NUL ends a part, so "a", NUL, "b", NUL gives two parts and no empty third; a last part without
// a NUL is kept too.
std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> parts;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    parts.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return parts;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Only an unusable stat line drops the process; name, args and marker just stay empty when their
// files cannot be read.
std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  const auto stat = ProcStat::read(dir / "stat");
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // Parent 0 stands for no parent, so descendants hangs such a process under nobody.
  if (auto p = stat->number<std::uint32_t>(4); p && *p != 0) info.ppid = p;
  info.pgid = stat->number<std::uint32_t>(5);
  info.start_time = stat->number(22);
  if (auto comm = fs::read_file(dir / "comm")) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    info.name = std::move(*comm);
  }
  if (auto cmdline = fs::read_file(dir / "cmdline")) info.args = split_nul(*cmdline);
  if (auto environ = fs::read_file(dir / "environ")) {
    const std::string prefix = std::string(kChildMarkerName) + "=";
    for (auto& entry : split_nul(*environ)) {
      if (entry.starts_with(prefix)) info.marker = entry.substr(prefix.size());
    }
  }
  return info;
}

}  // namespace

std::optional<ProcStat> ProcStat::read(const std::filesystem::path& stat_file) {
  const auto line = fs::read_file(stat_file);
  if (!line) return std::nullopt;
  return parse(*line);
}

std::optional<ProcStat> ProcStat::parse(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcStat stat;
  std::string_view rest = line.substr(close + 1);
  constexpr std::string_view kBlanks = " \t\n";
  for (auto start = rest.find_first_not_of(kBlanks); start != std::string_view::npos;
       start = rest.find_first_not_of(kBlanks)) {
    rest.remove_prefix(start);
    // find_first_of gives npos for a last field with no blank after it; the minimum turns that
    // into the rest of the text.
    const auto end = std::min(rest.find_first_of(kBlanks), rest.size());
    stat.fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return stat;
}

ProcessTable snapshot_processes() {
  ProcessTable table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = parse_u32(entry.path().filename().string());
    if (!pid) continue;
    if (auto info = read_process(*pid)) table.emplace(*pid, std::move(*info));
  }
  return table;
}

std::vector<std::uint32_t> descendants(const ProcessTable& table, std::uint32_t root) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, info] : table) {
    if (info.ppid) children[*info.ppid].push_back(pid);
  }
  // Hands out a parent's children once and then forgets them, so looped parent links cannot keep
  // the walk going.
  auto take = [&](std::uint32_t parent) {
    auto it = children.find(parent);
    if (it == children.end()) return std::vector<std::uint32_t>();
    auto list = std::move(it->second);
    children.erase(it);
    return list;
  };
  std::vector<std::uint32_t> found;
  std::unordered_map<std::uint32_t, bool> visited;
  std::vector<std::uint32_t> stack = take(root);
  // If root 1 has children 2 and 3, stacked in that order, and 3 has child 4, the stack goes [2,
  // 3], [2, 4], [2] and found becomes 3, 4, 2.
  while (!stack.empty()) {
    const auto pid = stack.back();
    stack.pop_back();
    if (!visited.emplace(pid, true).second) continue;
    found.push_back(pid);
    auto more = take(pid);
    stack.insert(stack.end(), more.begin(), more.end());
  }
  return found;
}

std::string command_line(const ProcessInfo& info) {
  std::string out;
  for (const auto& arg : info.args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

bool kill_single(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace qb::process

namespace qb::process {

bool kill_checked(const ProcessInfo& info) {
  // The descriptor is opened before the start time is read. If the id was reused before the open,
  // the times differ and nothing is sent; if it is reused later, the descriptor still names the
  // old process and the newcomer is not hit.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(info.pid), 0));
  if (fd < 0) return false;
  bool sent = false;
  if (process_start_time(info.pid) == info.start_time) {
    sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

}  // namespace qb::process
