#pragma once

// Whether the runtimes that agent CLIs and plugins need are there and answer: the managed
// Node.js of the data directory, and on this platform the system's git (which the program never
// downloads: a missing git is reported so that the user installs it).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qb::runtimes {

inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(8);

struct ManagedToolStatus {
  bool installed = false;                     // an installation was found
  bool ready = false;                         // its executable reported a version
  std::optional<std::string> version;         // the reported version line
  std::optional<std::filesystem::path> path;  // the executable, when one was found
  std::string message;

  bool operator==(const ManagedToolStatus&) const = default;
};

// Runs `program` with `args` (this program's environment and folder) and gives the first line
// of its standard output that is not blank, trimmed. Nothing when it cannot start, exits with a
// code other than 0 or does not end within `timeout` (it is then killed with its process group).
// Standard error is not looked at.
boost::asio::awaitable<std::optional<std::string>> probe_version(
    std::filesystem::path program, std::vector<std::string> args,
    std::chrono::milliseconds timeout = kProbeTimeout);

// The managed Node.js (toolchain::installed_node) asked for "--version":
//   "Managed Node.js is not installed"
//   "Managed Node.js did not report a version"   (installed, path set)
//   "Managed Node.js <version> is ready"         (installed, ready, path and version set)
boost::asio::awaitable<ManagedToolStatus> managed_node_status(
    std::chrono::milliseconds timeout = kProbeTimeout);

// The git found on the search path of child processes, asked for "--version":
//   "Git is not installed; install it with the system's package manager"
//   "Git did not report a version"
//   "Git <version line> is ready"   (the line as git prints it: "git version 2.39.5")
boost::asio::awaitable<ManagedToolStatus> system_git_status(
    std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace qb::runtimes
