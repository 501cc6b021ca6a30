#pragma once

// Shared by the pseudo-terminal tests: a deterministic shell, sessions whose output is queued for
// the test, and bounded waits on output.

#include "core/pty/runtime.h"
#include "core/rt/broadcast.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace qb::pty::testing {

using namespace std::chrono_literals;

// Sessions run /bin/sh, whatever the developer's login shell is.
class ShellEnv : public qb::testing::ScopedEnv {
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

// Appends chunks of `rx` (a queue or a broadcast of chunks) to `seen` until it holds `needle` or
// the output ends.
template <class Receiver>
boost::asio::awaitable<bool> read_until(Receiver& rx, std::string needle, std::string& seen) {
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

}  // namespace qb::pty::testing
