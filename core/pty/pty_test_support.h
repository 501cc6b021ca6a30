#pragma once

// Shared by the pseudo-terminal tests: a deterministic shell, sessions whose output is queued for
// the test, and bounded waits on output.

#include "core/pty/runtime.h"
#include "core/rt/broadcast.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string>

namespace qb::pty::testing {

using namespace std::chrono_literals;

// Sets an environment variable of this process for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Sessions run /bin/sh, whatever the developer's login shell is.
class ShellEnv : public ScopedEnv {
 public:
  explicit ShellEnv(const char* shell = "/bin/sh") : ScopedEnv("SHELL", shell) {}
};

// A session of the runtime whose output goes into a queue the test reads (`out`), closed when
// the output has ended.
struct Started : runtime::PtyProcess {
  rt::Receiver<runtime::Chunk> out;
};

inline std::expected<Started, runtime::SpawnError> start(rt::Runtime& rt,
                                                         const runtime::SpawnRequest& request) {
  auto [tx, rx] = rt::unbounded_channel<runtime::Chunk>();
  auto p = runtime::spawn(rt.executor(), request,
                          [tx = std::move(tx)](runtime::Chunk c) { (void)tx.send(std::move(c)); });
  if (!p) return std::unexpected(p.error());
  return Started{std::move(*p), std::move(rx)};
}

// Appends chunks to `seen` until it holds `needle` or the queue ends.
inline boost::asio::awaitable<bool> read_until(rt::Receiver<runtime::Chunk>& rx, std::string needle,
                                               std::string& seen) {
  for (;;) {
    std::optional<runtime::Chunk> chunk = co_await rx.recv();
    if (!chunk) co_return false;
    seen += **chunk;
    if (seen.find(needle) != std::string::npos) co_return true;
  }
}

inline boost::asio::awaitable<bool> read_until(rt::BroadcastReceiver<runtime::Chunk>& rx,
                                               std::string needle, std::string& seen) {
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) co_return false;
    seen += **chunk;
    if (seen.find(needle) != std::string::npos) co_return true;
  }
}

// Runs `op` on `rt` for at most `limit`; false when it timed out.
template <class T>
std::optional<T> within(rt::Runtime& rt, boost::asio::awaitable<T> op, rt::Duration limit = 10s) {
  auto r = rt.block_on(rt::with_timeout(limit, std::move(op)));
  if (!r) return std::nullopt;
  return std::move(*r);
}

inline bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace qb::pty::testing
