#pragma once

// The mark every child of this program carries in its environment, and which its own children
// inherit: QUILLBAY_CHILD_RUN=<data-dir id>:<owner pid>:<owner start time>:<kind>. The data-dir
// id keeps two installations apart; the owner's pid together with its start time (clock ticks
// since boot, from /proc) names the run that started the child, and stays unambiguous when pids
// are reused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::process {

inline constexpr std::string_view kChildMarkerName = "QUILLBAY_CHILD_RUN";

struct ChildMarker {
  std::string data_id;
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_start = 0;
  std::string kind;

  bool operator==(const ChildMarker&) const = default;
};

std::string format_marker(const ChildMarker& marker);
// None unless the text has the four parts, both numbers are decimal and the ids are not empty.
std::optional<ChildMarker> parse_marker(std::string_view text);

// A short, stable id of a data directory path (hex of a 64-bit hash of its absolute, lexically
// normal text).
std::string data_dir_identity(const std::filesystem::path& dir);

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); none
// when the process does not exist.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The marker of this run: the current data directory, this process and `kind`.
ChildMarker current_marker(std::string_view kind);

}  // namespace qb::process
