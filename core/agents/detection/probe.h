#pragma once

// Short-lived child programs whose output detection reads: version probes of found agent CLIs
// and one-shot queries. Every child gets exactly the child environment (process::env::
// child_path), runs in its own process group and is waited for with a time-out, after which its
// group is killed and reaped. Every failure folds into an empty answer; nothing is logged.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/detection/catalog.h"

namespace qb::agents::detection {

inline constexpr std::chrono::milliseconds kVersionProbeTimeout = std::chrono::seconds(30);

// A child command that has not been started.
struct ChildCommand {
  std::string program;  // a path (with "/") or a bare name searched on the child's PATH
  std::vector<std::string> args;
  bool operator==(const ChildCommand&) const = default;
};

// The command that asks `executable` for its version. On Windows a .cmd/.bat launcher runs
// through "cmd.exe /C" and a .ps1 through "powershell.exe -NoProfile -ExecutionPolicy Bypass
// -File"; everything else (and every file on Linux, where a "#!" line names its interpreter)
// runs directly with the version argument.
ChildCommand version_command(const std::filesystem::path& executable, std::string_view version_arg,
                             Platform platform = kBuildPlatform);

// `bytes` decoded as UTF-8 (invalid sequences become U+FFFD), split at line feeds (a CR before
// the LF belongs to the line end), each line trimmed of Unicode white space, blank lines dropped.
std::vector<std::string> output_lines(std::string_view bytes);

// Runs the command and answers the lines of its standard output; empty when it cannot start or
// does not finish within `timeout`. Exit status and standard error are not looked at.
boost::asio::awaitable<std::vector<std::string>> run_command_lines(
    ChildCommand command, std::chrono::milliseconds timeout);

// run_command_lines for `program` with `args`.
boost::asio::awaitable<std::vector<std::string>> command_output_lines(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout);

// The first non-blank line of standard output, else of standard error, trimmed; none when the
// program cannot start, prints nothing or does not finish within `timeout`.
boost::asio::awaitable<std::optional<std::string>> probe_version(
    std::filesystem::path executable, std::string version_arg,
    std::chrono::milliseconds timeout = kVersionProbeTimeout);

}  // namespace qb::agents::detection
