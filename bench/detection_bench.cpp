// Wall time of a full agent detection scan when every version probe is slow: 9 agents with 3
// installed copies each, every copy sleeping before it prints its version. The probes run side
// by side, so the scan should take about one probe, not the sum of all 27. For comparison the
// same 27 probes are also awaited one after another.
//
//   detection_bench [probe delay ms] [rounds]        (defaults 100 and 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/detection/scan.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

#include <boost/asio/awaitable.hpp>

namespace {

namespace fs = std::filesystem;
namespace ad = qb::agents::detection;
using Clock = std::chrono::steady_clock;

// The programs the full scan looks for, one per eligible agent.
const char* const kPrograms[] = {"qb",       "claude",       "codex",    "pi",  "gemini",
                                 "opencode", "cursor-agent", "kiro-cli", "qwen"};
constexpr int kCopies = 3;

void write_cli(const fs::path& path, int delay_ms) {
  char delay[32];
  std::snprintf(delay, sizeof delay, "%d.%03d", delay_ms / 1000, delay_ms % 1000);
  qb::testing::write_script(path, "sleep " + std::string(delay) + "\necho 1.0.0\n");
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The 27 probes awaited one after another.
boost::asio::awaitable<int> probe_in_sequence(std::vector<fs::path> files) {
  int answered = 0;
  for (const auto& file : files) {
    auto version = co_await ad::probe_version(file, "--version");
    if (version) ++answered;
  }
  co_return answered;
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  const qb::testing::TempDir tmp("detection-bench");
  const fs::path& root = tmp.path();
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", (root / "data").string());

  ad::ScanOptions options;
  std::string path_value;
  std::vector<fs::path> files;
  for (int copy = 0; copy < kCopies; ++copy) {
    const fs::path bin = root / ("bin" + std::to_string(copy));
    for (const char* program : kPrograms) {
      write_cli(bin / program, delay_ms);
      files.push_back(bin / program);
    }
    path_value += (path_value.empty() ? "" : ":") + bin.string();
  }
  options.path_value = path_value;
  options.plugin_bin_dir = root / "data" / "plugins" / "node_modules" / ".bin";

  qb::rt::Runtime runtime;
  std::vector<double> parallel, sequential;
  int candidates = 0, versions = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto file = runtime.block_on(ad::detect_agents(options));
    parallel.push_back(ms_since(t0));
    if (!file) {
      std::fprintf(stderr, "scan failed: %s\n", file.error().chained().c_str());
      return 1;
    }
    candidates = versions = 0;
    for (const auto& [id, detection] : file->agents) {
      for (const auto& c : detection.candidates) {
        ++candidates;
        if (c.version) ++versions;
      }
    }
  }
  for (int round = 0; round < std::min(rounds, 2); ++round) {
    auto t0 = Clock::now();
    runtime.block_on(probe_in_sequence(files));
    sequential.push_back(ms_since(t0));
  }
  runtime.stop();

  const double one_probe = delay_ms;
  const double scan = median(parallel);
  std::printf("detection scan: %zu agents x %d copies = %d candidates (%d with a version)\n",
              std::size(kPrograms), kCopies, candidates, versions);
  std::printf("  probe delay            %8.1f ms\n", one_probe);
  std::printf("  full scan, median      %8.1f ms  (min %.1f, max %.1f, %d rounds)\n", scan,
              *std::min_element(parallel.begin(), parallel.end()),
              *std::max_element(parallel.begin(), parallel.end()), rounds);
  std::printf("  same probes in a row   %8.1f ms\n", median(sequential));
  std::printf("  scan / one probe       %8.2f\n", scan / one_probe);
  std::printf("  in a row / scan        %8.2f\n", median(sequential) / scan);
  return candidates == static_cast<int>(std::size(kPrograms)) * kCopies ? 0 : 1;
}
