/*
 * Finds out whether the managed Node.js and the system's git are installed and answer, by running
 * them with "--version". Both status functions look up the executable on a blocking thread, then
 * hand the path and their own wording to one shared helper. That helper relies on probe_version,
 * which reduces a child run to one line of output or nothing. No failure leaves as an error: it
 * ends up in the flags and message of the returned status.
 */
#include "core/runtimes/status.h"

#include "core/agents/detection/probe.h"
#include "core/platform/search_path.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/rt/blocking.h"
#include "core/toolchain/runtime.h"

namespace qb::runtimes {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// The status of the executable at `exe` (none: not installed), in the words of `tool`.
asio::awaitable<ManagedToolStatus> status_of(std::optional<stdfs::path> exe, std::string tool,
                                             std::string missing,
                                             std::chrono::milliseconds timeout) {
  ManagedToolStatus status;
  if (!exe) {
    status.message = std::move(missing);
    co_return status;
  }
  status.installed = true;
  // Set before the probe, so a tool that is found but does not answer still reports its path.
  status.path = exe;
  std::vector<std::string> args{"--version"};
  stdfs::path program = *exe;
  status.version = co_await probe_version(std::move(program), std::move(args), timeout);
  status.ready = status.version.has_value();
  // The reported line goes in unchanged: "v22.12.0" gives "Managed Node.js v22.12.0 is ready".
  status.message = status.ready ? tool + " " + *status.version + " is ready"
                                : tool + " did not report a version";
  co_return status;
}

}  // namespace

asio::awaitable<std::optional<std::string>> probe_version(stdfs::path program,
                                                          std::vector<std::string> args,
                                                          std::chrono::milliseconds timeout) {
  process::env::ChildSpec spec{program.string(), std::move(args), process::env::read_process_env(),
                               std::nullopt};
  auto out = co_await process::env::run_child(std::move(spec), timeout);
  // A failed start, a timeout and a non-zero exit look the same to the caller; output printed
  // before such an end is dropped.
  if (!out || out->timed_out || out->exit_code != 0) co_return std::nullopt;
  auto lines = agents::detection::output_lines(out->out);
  // A program that ends with code 0 but prints nothing usable also counts as giving no version.
  if (lines.empty()) co_return std::nullopt;
  co_return std::move(lines.front());
}

asio::awaitable<ManagedToolStatus> managed_node_status(std::chrono::milliseconds timeout) {
  auto node = co_await rt::spawn_blocking(&toolchain::installed_node);
  std::string tool = "Managed Node.js";
  std::string missing = "Managed Node.js is not installed";
  auto status = co_await status_of(std::move(node), std::move(tool), std::move(missing), timeout);
  co_return status;
}

asio::awaitable<ManagedToolStatus> system_git_status(std::chrono::milliseconds timeout) {
  // Searches the path that child processes are given, which need not equal this program's own, so
  // the git reported is the one children would find.
  auto find_git = [] {
    const auto path = process::env::find_path_value(process::env::child_path());
    return platform::find_program("git", path.value_or(""));
  };
  auto git = co_await rt::spawn_blocking(std::move(find_git));
  std::string tool = "Git";
  std::string missing = "Git is not installed; install it with the system's package manager";
  auto status = co_await status_of(std::move(git), std::move(tool), std::move(missing), timeout);
  co_return status;
}

}  // namespace qb::runtimes
