// Pseudo-terminal throughput and echo latency through the session manager.
//
//   throughput: a child writes N bytes to its terminal; the manager keeps the 2 MiB scrollback
//               and one client reads the live output broadcast. MB/s from creation until the
//               session has left the map (all output read, scrollback written).
//   raw:        the same child on a bare pseudo-terminal read by one blocking loop, no manager:
//               the ceiling the manager's figure is measured against.
//   echo:       a line written to `cat` until its echo comes back on the output; p50 and p99.
//
// Raw and manager rounds alternate (argument 2, default 5 rounds of argument 1 bytes, default
// 512 MiB), so both see the same load on a shared machine; the summary gives the medians, the
// median of the per-round ratios and this process's CPU time per GiB (user + system, children
// not counted), which the machine's other load hardly changes.

#include "core/pty/manager.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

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
    c.lagged_chunks += chunk.error().lagged();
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

struct Figure {
  double mb_per_s = 0;
  double cpu_s = 0;  // this process's CPU time during the run
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string producer(std::uint64_t total) {
  return "stty raw -echo; head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a";
}

// The child on a bare pseudo-terminal, its output read until the terminal reports the end.
Figure raw_throughput(std::uint64_t total) {
  auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    std::perror("posix_openpt");
    std::exit(1);
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_adddup2(&actions, slave, fd);
  const std::string script = producer(total);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  if (slave < 0 ||
      ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::vector<char> buf(qb::pty::runtime::kReadSize);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      got += static_cast<std::uint64_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: every holder of the terminal side has gone
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf("raw:        %llu bytes in %.3f s = %.1f MB/s, cpu %.2f s\n",
              static_cast<unsigned long long>(got), secs, got / secs / 1e6, cpu);
  return {got / secs / 1e6, cpu};
}

Figure throughput(qb::rt::Runtime& rt, PtyManager& manager, std::uint64_t total) {
  auto changes = manager.subscribe();
  auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  auto created = rt.block_on(manager.create_command_session(command_session(producer(total))));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().chained().c_str());
    std::exit(1);
  }
  auto id = *SessionId::parse(created->session_id);
  auto handle = manager.get_session(id);
  auto reader = rt.spawn(drain(handle->output_tx.subscribe()));
  rt.block_on(qb::rt::with_timeout(120s, wait_removed(std::move(changes), &manager, id)));
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  const auto kept = qb::pty::PtySession::output_snapshot(handle->output).size();
  handle.reset();  // the broadcast closes: the reader ends
  auto count = rt.block_on(reader.join());
  std::printf(
      "manager:    %llu bytes in %.3f s = %.1f MB/s, cpu %.2f s (scrollback %zu bytes, reader got "
      "%llu bytes, lagged %llu chunks)\n",
      static_cast<unsigned long long>(total), secs, total / secs / 1e6, cpu, kept,
      static_cast<unsigned long long>(count ? count->bytes : 0),
      static_cast<unsigned long long>(count ? count->lagged_chunks : 0));
  return {total / secs / 1e6, cpu};
}

void echo_latency(qb::rt::Runtime& rt, PtyManager& manager, int rounds) {
  auto created =
      rt.block_on(manager.create_command_session(command_session("stty -echo; exec cat")));
  if (!created) std::exit(1);
  auto id = *SessionId::parse(created->session_id);
  auto handle = manager.get_session(id);
  auto live = handle->output_tx.subscribe();
  std::vector<double> micros;
  std::string seen;
  for (int i = 0; i < rounds; ++i) {
    std::string line = "line-" + std::to_string(i) + "\n";
    auto t0 = Clock::now();
    (void)handle->input.send(line);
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
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512ull << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  ::setenv("SHELL", "/bin/sh", 1);
  qb::rt::Runtime rt;
  PtyManager manager(std::make_shared<qb::pty::SessionMap>(), rt.executor());
  std::vector<double> raw, managed, ratio, raw_cpu, managed_cpu;
  for (int i = 0; i < rounds; ++i) {
    const Figure r = raw_throughput(total);
    const Figure m = throughput(rt, manager, total);
    raw.push_back(r.mb_per_s);
    managed.push_back(m.mb_per_s);
    ratio.push_back(100 * m.mb_per_s / r.mb_per_s);
    const double gib = static_cast<double>(total) / (1ull << 30);
    raw_cpu.push_back(r.cpu_s / gib);
    managed_cpu.push_back(m.cpu_s / gib);
  }
  std::printf(
      "median over %d rounds: raw %.1f MB/s, manager %.1f MB/s, manager/raw %.0f %% (median of "
      "the rounds' ratios); cpu per GiB: raw %.2f s, manager %.2f s\n",
      rounds, median(raw), median(managed), median(ratio), median(raw_cpu), median(managed_cpu));
  echo_latency(rt, manager, 2000);
  rt.stop();
}
