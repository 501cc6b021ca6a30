#pragma once

// A small runner for short-lived helper children (version probes, the login shell), built on
// process::Child and process::BlockingChild: starts a program in a process group of its own with
// exactly the given environment (plus the run marker of marker.h) and the parent-death signal,
// collects its standard output and standard error, and waits for it with a time-out. On the
// time-out, or when the waiting coroutine is abandoned, the whole group is killed and the child
// reaped, so no child outlives the call.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/process/env/env.h"

namespace qb::process::env {

struct ChildSpec {
  // A path with a "/" is used as it is; a bare name is searched on the search path of `env`.
  std::string program;
  std::vector<std::string> args;  // without the program name
  EnvMap env;                     // the child's whole environment
  std::optional<std::filesystem::path> cwd;
};

struct ChildOutput {
  std::optional<int> exit_code;  // none when the child ended by a signal (or was killed)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the child on the caller's executor without blocking a thread. The error is the failure
// to start it (a program that cannot be found gives "no such file or directory").
boost::asio::awaitable<std::expected<ChildOutput, std::error_code>> run_child(
    ChildSpec spec, std::chrono::milliseconds timeout);

// The same for a thread that may block (a job on the blocking pool, synchronous start-up code):
// needs no executor and blocks the calling thread until the child has ended or was killed. Never
// call it on the runtime thread. `on_start`, when given, is told the child's process id once it
// has started.
std::expected<ChildOutput, std::error_code> run_child_blocking(
    ChildSpec spec, std::chrono::milliseconds timeout,
    const std::function<void(std::uint32_t pid)>& on_start = {});

}  // namespace qb::process::env
