// Pseudo-terminal throughput and echo latency through the session manager.
//
//   throughput: a child writes N bytes to its terminal; the manager keeps the 2 MiB scrollback
//               and one client reads the live output broadcast. MB/s from creation until the
//               session has left the map (all output read, scrollback written).
//   echo:       a line written to `cat` until its echo comes back on the output; p50 and p99.

#include "core/pty/manager.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using qb::pty::PtyManager;
using qb::pty::SessionId;

PtyManager::CommandSession command_session(std::string command) {
  PtyManager::CommandSession request;
  request.command = std::move(command);
  return request;
}

struct Count {
  std::uint64_t bytes = 0;
  std::uint64_t lagged_chunks = 0;
};

awaitable<Count> drain(qb::rt::BroadcastReceiver<qb::pty::runtime::Chunk> rx) {
  Count c;
  for (;;) {
    auto chunk = co_await rx.recv();
    while (chunk) {
      c.bytes += (*chunk)->size();
      chunk = rx.try_recv();
    }
    if (chunk.error().is_empty()) continue;
    if (!chunk.error().is_lagged()) co_return c;
    c.lagged_chunks += chunk.error().lagged;
  }
}

awaitable<void> wait_removed(qb::rt::BroadcastReceiver<qb::pty::SessionsChanged> rx,
                             const PtyManager* manager, SessionId id) {
  for (;;) {
    if (!manager->get_session(id)) co_return;
    (void)co_await rx.recv();
  }
}

awaitable<bool> wait_for(qb::rt::BroadcastReceiver<qb::pty::runtime::Chunk>& rx, std::string needle,
                         std::string& seen) {
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) co_return false;
    seen += **chunk;
    if (seen.find(needle) != std::string::npos) co_return true;
  }
}

void throughput(qb::rt::Runtime& rt, PtyManager& manager, std::uint64_t total) {
  auto changes = manager.subscribe();
  auto start = Clock::now();
  auto created = manager.create_command_session(command_session(
      "stty raw -echo; head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a"));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().display().c_str());
    std::exit(1);
  }
  auto id = *SessionId::parse(created->session_id);
  auto handle = manager.get_session(id);
  auto reader = rt.spawn(drain(handle->output_tx.subscribe()));
  rt.block_on(qb::rt::with_timeout(120s, wait_removed(std::move(changes), &manager, id)));
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  const auto kept = qb::pty::PtySession::output_snapshot(handle->output).size();
  handle.reset();  // the broadcast closes: the reader ends
  auto count = rt.block_on(reader.join());
  std::printf(
      "throughput: %llu bytes in %.3f s = %.1f MB/s (scrollback %zu bytes, reader got %llu bytes, "
      "lagged %llu chunks)\n",
      static_cast<unsigned long long>(total), secs, total / secs / 1e6, kept,
      static_cast<unsigned long long>(count ? count->bytes : 0),
      static_cast<unsigned long long>(count ? count->lagged_chunks : 0));
}

void echo_latency(qb::rt::Runtime& rt, PtyManager& manager, int rounds) {
  auto created = manager.create_command_session(command_session("stty -echo; exec cat"));
  if (!created) std::exit(1);
  auto id = *SessionId::parse(created->session_id);
  auto handle = manager.get_session(id);
  auto live = handle->output_tx.subscribe();
  std::vector<double> micros;
  std::string seen;
  for (int i = 0; i < rounds; ++i) {
    std::string line = "line-" + std::to_string(i) + "\n";
    auto t0 = Clock::now();
    {
      std::lock_guard lk(handle->writer->mu);
      (void)handle->writer->writer.write_all(line);
    }
    seen.clear();
    auto ok = rt.block_on(
        qb::rt::with_timeout(5s, wait_for(live, "line-" + std::to_string(i) + "\r\n", seen)));
    if (!ok || !*ok) {
      std::fprintf(stderr, "echo %d did not come back\n", i);
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  manager.kill_session(id);
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  std::printf("echo latency over %zu lines: p50 %.1f us, p99 %.1f us\n", micros.size(), pct(0.5),
              pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512ull << 20;
  ::setenv("SHELL", "/bin/sh", 1);
  qb::rt::Runtime rt;
  PtyManager manager(std::make_shared<qb::pty::SessionMap>(), rt.executor());
  throughput(rt, manager, total);
  echo_latency(rt, manager, 2000);
  rt.stop();
}
