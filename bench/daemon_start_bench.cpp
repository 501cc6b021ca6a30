// The daemon as a user starts it: quillbay_desktop on a fresh data folder and a free port, from
// the process start to the printed address (the listener bound, the daemon's services started
// and its routes attached), and the resident memory of the idle daemon afterwards. Goals:
// listening within 200 ms, idle RSS at most 30 MB. With a display (DISPLAY), also the program
// with its window and tray, idle after the window was closed (its window process then gone): at
// most 40 MB. The window process and the WebKit processes that show the page are counted apart,
// while the window is open and whatever of them is left after it closed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/testing/temp_dir.h"
// Last: Xlib's macros.
#include "bench/x_window.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  pid_t pid = -1;
  int out = -1;
};

// `windowed`: with the window and tray (on the display of the environment), tracing the
// window's events on standard output.
Program start_program(const std::string& data_dir, bool windowed = false) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("QUILLBAY_DATA_DIR=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("QUILLBAY_DATA_DIR=" + data_dir);
  if (windowed) env_text.push_back("QUILLBAY_SHELL_TRACE=1");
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
  std::vector<char*> argv{program.data(), headless.data(), port.data(), zero.data(), nullptr};
  if (windowed) argv.erase(argv.begin() + 1);
  Program p;
  if (::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  p.out = fds[0];
  return p;
}

// Reads until a line holding `text` arrives (true) or the output ends or `limit` passes.
bool wait_for_line(const Program& p, std::string_view text,
                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::string seen;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd fd{p.out, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    const auto found = seen.find(text);
    if (found != std::string::npos && seen.find('\n', found) != std::string::npos) return true;
  }
  return false;
}

// The parent process of `pid`, or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Every live descendant of `pid`.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t child = std::stoi(name);
      if (std::find(found.begin(), found.end(), child) != found.end()) continue;
      if (std::find(found.begin(), found.end(), parent_of(child)) == found.end()) continue;
      found.push_back(child);
      grew = true;
    }
  }
  found.erase(found.begin());
  return found;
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
    if (p.pid < 0 || !wait_for_line(p, "http://127.0.0.1:")) {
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

// The resident memory of `pids` in MiB, split into WebKit's processes and the others.
struct SplitRss {
  double webkit_mib = 0;
  double other_mib = 0;
};
SplitRss rss_of(const std::vector<pid_t>& pids) {
  SplitRss split;
  for (const pid_t pid : pids) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    const double mib = static_cast<double>(std::max(rss_kib(pid), 0L)) / 1024.0;
    (name.starts_with("WebKit") ? split.webkit_mib : split.other_mib) += mib;
  }
  return split;
}

void BM_WindowClosedIdleRss(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under `xvfb-run -a dbus-run-session --`");
    return;
  }
  double program_mib = 0;
  SplitRss open;
  SplitRss left;
  for (auto _ : state) {
    qb::testing::TempDir data{"bench-window"};
    std::ofstream(data.path() / "settings.json") << R"({"onboarded":true})";
    Program p = start_program(data.path().string(), true);
    if (p.pid < 0 || !wait_for_line(p, "[shell] page loaded", std::chrono::seconds(60))) {
      state.SkipWithError("the window did not open");
      if (p.pid > 0) stop_program(p);
      return;
    }
    // The window process and WebKit's, settled with the page shown.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    open = rss_of(descendants(p.pid));
    if (!qb::bench::close_x_window("Quillbay") ||
        !wait_for_line(p, "[shell] window closed", std::chrono::seconds(30))) {
      state.SkipWithError("the window did not close");
      stop_program(p);
      return;
    }
    // The window process ends with its window; WebKit's processes follow it.
    for (int i = 0; i < 100 && !descendants(p.pid).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Idle with the window closed: nothing talks to it for a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    program_mib = static_cast<double>(rss_kib(p.pid)) / 1024.0;
    left = rss_of(descendants(p.pid));
    stop_program(p);
  }
  state.counters["idle_rss_MiB"] = program_mib;
  state.counters["open_window_process_rss_MiB"] = open.other_mib;
  state.counters["open_webkit_rss_MiB"] = open.webkit_mib;
  state.counters["left_children_rss_MiB"] = left.other_mib + left.webkit_mib;
}
BENCHMARK(BM_WindowClosedIdleRss)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
