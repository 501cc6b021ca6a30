#pragma once

// A snapshot of the machine's processes read from /proc, and the single-process kill used by
// the registry and the tree kill.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qb::process {

// The fields of one /proc/<pid>/stat line by their proc(5) numbers: 1 is the pid, 2 the command
// name in parentheses (which may itself hold blanks and parentheses), 3 the state, 4 the parent,
// 5 the process group, 6 the session, 22 the start time in clock ticks after boot.
struct ProcStat {
  std::vector<std::string> fields;  // field 3 onwards

  // The line of the file, or nothing when it cannot be read (the process is gone) or is no stat
  // line.
  static std::optional<ProcStat> read(const std::filesystem::path& stat_file);
  // The fields resume after the name's last ")"; nothing when there is none.
  static std::optional<ProcStat> parse(std::string_view line);

  // Field `n` (3 or more); nothing when the line is shorter.
  std::optional<std::string_view> field(std::size_t n) const {
    if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
    return fields[n - 3];
  }
  // Field `n` as a decimal number of type N; nothing when it is absent or not one.
  template <class N = std::uint64_t>
  std::optional<N> number(std::size_t n) const {
    const auto text = field(n);
    if (!text || text->empty()) return std::nullopt;
    N value{};
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
  }
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none for the roots of the table (pid 1, kernel threads)
  std::optional<std::uint32_t> pgid;
  std::string name;               // /proc/<pid>/comm
  std::vector<std::string> args;  // empty when the command line cannot be read
  std::optional<std::uint64_t> start_time;
  // QUILLBAY_CHILD_RUN from the environment; /proc/<pid>/environ is readable only for processes
  // of our own user, so another user's process never carries one here.
  std::optional<std::string> marker;
};

using ProcessTable = std::unordered_map<std::uint32_t, ProcessInfo>;

// Every process visible in /proc. Processes that vanish while being read are left out.
ProcessTable snapshot_processes();

// The descendants of `root` (not `root` itself) in depth-first order: the search starts from
// root's children and always continues with the last id it has put on its stack. Walking the
// result backwards puts every process after all of its own descendants.
std::vector<std::uint32_t> descendants(const ProcessTable& table, std::uint32_t root);

// The arguments joined with single blanks.
std::string command_line(const ProcessInfo& info);

// SIGKILL to that one process; whether the signal was delivered.
bool kill_single(std::uint32_t pid);

// SIGKILL to the process of `info` only while it is still that process (same start time),
// through a process descriptor so a reused pid is never hit.
bool kill_checked(const ProcessInfo& info);

}  // namespace qb::process
