// The daemon as a user starts it: quillbay_desktop on a fresh data folder and a free port, from
// the process start to the printed address (the listener bound, the daemon's services started
// and its routes attached), and the resident memory of the idle daemon afterwards. Goals:
// listening within 200 ms, idle RSS at most 30 MB.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  pid_t pid = -1;
  int out = -1;
};

Program start_program(const std::string& data_dir) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("QUILLBAY_DATA_DIR=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("QUILLBAY_DATA_DIR=" + data_dir);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = QB_DESKTOP_PROGRAM;
  std::string headless = "--headless", port = "--port", zero = "0";
  char* argv[] = {program.data(), headless.data(), port.data(), zero.data(), nullptr};
  Program p;
  if (::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv, env.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  p.out = fds[0];
  return p;
}

// Reads until the address line arrives (true) or the output ends or 10 s pass.
bool wait_for_address(const Program& p) {
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    pollfd fd{p.out, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("http://127.0.0.1:") != std::string::npos && seen.find('\n') != std::string::npos)
      return true;
  }
  return false;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void stop_program(Program& p) {
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  ::close(p.out);
}

void BM_DaemonStartToListening(benchmark::State& state) {
  std::vector<double> ms;
  double rss_mib = 0;
  for (auto _ : state) {
    qb::testing::TempDir data{"bench-daemon"};
    // Onboarding is done: the address comes once the daemon's routes are attached.
    std::ofstream(data.path() / "settings.json") << R"({"onboarded":true})";
    const auto started = Clock::now();
    Program p = start_program(data.path().string());
    if (p.pid < 0 || !wait_for_address(p)) {
      state.SkipWithError("the program did not print its address");
      if (p.pid > 0) stop_program(p);
      return;
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
    // Idle: nothing talks to it for a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_mib = static_cast<double>(rss_kib(p.pid)) / 1024.0;
    stop_program(p);
  }
  state.counters["p50_ms"] = qb::bench::percentile(ms, 0.5);
  state.counters["max_ms"] = qb::bench::percentile(ms, 1.0);
  state.counters["idle_rss_MiB"] = rss_mib;
}
BENCHMARK(BM_DaemonStartToListening)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
