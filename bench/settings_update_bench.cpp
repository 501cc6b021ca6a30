// Latency of one settings update (locked read-modify-write of settings.json) while a second
// process updates the same file as fast as it can. Reports p50/p99, alone and contended.
//
//   settings_update_bench [updates]        (default 1000)
// The contender is this program started again with "--contend <stop file>".

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config/settings_update.h"
#include "core/json/json.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the contender the
// data directory set in main, so both processes update the same file.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool update_once(const std::string& key, std::int64_t value) {
  auto r = qb::config::update_settings_json(
      [&](qb::json::Json& doc) -> std::expected<void, std::string> {
        qb::json::set_member(doc, key, value);
        return {};
      });
  if (!r) std::fprintf(stderr, "update failed: %s\n", r.error().c_str());
  return r.has_value();
}

// The stop file is looked for only between updates, so one that has begun is finished first. A
// failed update ends the process with 1, which main turns into its own failure.
int contend(const std::filesystem::path& stop_file) {
  std::int64_t n = 0;
  while (!std::filesystem::exists(stop_file)) {
    if (!update_once("contender", ++n)) return 1;
  }
  std::printf("  contender process: %lld updates\n", static_cast<long long>(n));
  return 0;
}

struct Figures {
  double p50_us, p99_us, max_us;
};

Figures measure(int updates) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(updates));
  for (int i = 0; i < updates; ++i) {
    const auto t0 = Clock::now();
    if (!update_once("bench", i)) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Needs `us` sorted. The index is cut down to a whole number: with 1000 samples, 0.50 picks
  // index 499 and 0.99 picks index 989.
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  return {at(0.50), at(0.99), us.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the temporary directory is set up, or the contender would get a data
  // directory of its own and contend for nothing.
  if (argc == 3 && std::string(argv[1]) == "--contend") return contend(argv[2]);
  const int updates = argc > 1 ? std::atoi(argv[1]) : 1000;

  const qb::testing::TempDir dir("settings-bench");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.path().string());
  const auto stop_file = dir / "stop";

  // Keeps the cost of the first update in the empty directory out of the samples.
  update_once("warm", 0);
  const Figures alone = measure(updates);

  pid_t pid = 0;
  std::string self = "/proc/self/exe";
  std::string flag = "--contend";
  std::string stop = stop_file.string();
  // posix_spawn takes pointers to mutable characters, hence the named strings, which must outlive
  // the call. These three arguments give the child the argc of 3 that main tests for.
  char* child_argv[] = {self.data(), flag.data(), stop.data(), nullptr};
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  const Figures contended = measure(updates);
  // Only the file's existence matters. It must be created before waitpid, as the contender
  // otherwise runs on and the wait does not end.
  std::FILE* f = std::fopen(stop_file.c_str(), "w");
  if (f) std::fclose(f);
  int status = 0;
  waitpid(pid, &status, 0);

  std::printf("settings update, %d updates each\n", updates);
  std::printf("  alone:     p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", alone.p50_us,
              alone.p99_us, alone.max_us);
  std::printf("  contended: p50 %8.1f us   p99 %8.1f us   max %8.1f us  (second process)\n",
              contended.p50_us, contended.p99_us, contended.max_us);
  // The exit code has meaning only after a normal exit, so that is tested first; a contender
  // killed by a signal also gives 1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
