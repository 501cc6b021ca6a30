/*
 * Inspects other processes through signal 0 and the /proc file system. process_gone and
 * process_ended are single checks; the `_within` functions and no_process_with_env repeat a check
 * through eventually until it holds or the limit passes. The two searches go over all processes,
 * one matching raw environment entries, the other parsed markers.
 */
#include "core/testing/processes.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <string_view>

#include "core/process/marker.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"

namespace qb::testing {

bool process_gone(pid_t pid) {
  // Signal 0 only tests for existence. Other errors, such as EPERM, mean the process exists, and a
  // zombie still counts as existing.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_ended(pid_t pid) {
  // The state follows the name in parentheses, which may itself hold ") ".
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // read_file gives an empty text when the file cannot be opened, as happens once the process is
  // reaped.
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  // For "42 (a) b) Z 1" the last ')' is the one after "b", and the state letter stands two
  // characters further on.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return process_gone(pid); }, limit);
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return process_ended(pid); }, limit);
}

int processes_with_env(const std::string& entry) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string env = read_file("/proc/" + std::string(name) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      auto end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Entries are separated by NUL and compared whole, so "A=1" does not match "A=10"; the break
      // counts a process once.
      if (std::string_view(env).substr(at, end - at) == entry) {
        ++found;
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

bool no_process_with_env(const std::string& entry, std::chrono::milliseconds limit) {
  return eventually([&] { return processes_with_env(entry) == 0; }, limit);
}

std::vector<process::ProcessInfo> marked_processes(const std::filesystem::path& data_dir) {
  const std::string data_id = process::data_dir_identity(data_dir);
  std::vector<process::ProcessInfo> out;
  for (auto& [pid, info] : process::snapshot_processes()) {
    auto marker = info.marker ? process::parse_marker(*info.marker) : std::nullopt;
    // The process may have ended since the snapshot was taken, so its state is read again here.
    if (marker && marker->data_id == data_id && !process_ended(static_cast<pid_t>(pid)))
      out.push_back(info);
  }
  return out;
}

}  // namespace qb::testing
