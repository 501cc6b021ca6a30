// Fold of workspace-threads.jsonl: the thread store's load of the whole log (read, parse, project)
// for logs of 10,000 and 100,000 lines. Each thread gets ten events (created, first prompt, an
// observed session, a two-agent turn and six agent status changes), written round-robin over the
// threads so the log interleaves them as a busy daemon would. Prints the median of five loads,
// the time per line for each size and the ratio between them (1.0 = linear).
//
//   thread_projection_bench [small_lines large_lines]     (default 10000 100000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/thread_log.h"
#include "core/rt/runtime.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/threads/store.h"

namespace {

namespace stdfs = std::filesystem;
using namespace qb::workspace;
using namespace qb::workspace::threads;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::size_t lines = 0;
  std::size_t threads = 0;
  double mb = 0;
  double load_s = 0;  // load_projection: read + parse + fold
  double read_s = 0;  // load_events: read + parse
  double fold_s = 0;  // project_events alone
};

Figures measure(qb::rt::Runtime& runtime, const stdfs::path& path, std::size_t lines) {
  qb::bench::write_thread_log(path, lines);
  Figures f;
  f.lines = lines;
  f.mb = static_cast<double>(stdfs::file_size(path)) / 1e6;
  std::vector<double> load, read, fold;
  for (int run = 0; run < 5; ++run) {
    // A store of its own each time: its first load folds the whole log.
    const ThreadStore store(path);
    auto t0 = std::chrono::steady_clock::now();
    auto projection = runtime.block_on(store::load_projection(store));
    auto t1 = std::chrono::steady_clock::now();
    if (!projection) {
      std::fprintf(stderr, "load failed: %s\n", projection.error().message().c_str());
      std::exit(1);
    }
    f.threads = projection->threads.size();
    load.push_back(std::chrono::duration<double>(t1 - t0).count());

    t0 = std::chrono::steady_clock::now();
    auto events = runtime.block_on(store::load_events(store));
    t1 = std::chrono::steady_clock::now();
    auto folded = project_events(*events);
    auto t2 = std::chrono::steady_clock::now();
    if (!folded) std::exit(1);
    read.push_back(std::chrono::duration<double>(t1 - t0).count());
    fold.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  f.load_s = median(load);
  f.read_s = median(read);
  f.fold_s = median(fold);
  return f;
}

void print(const Figures& f) {
  const double n = static_cast<double>(f.lines);
  std::printf(
      "%7zu lines, %5zu threads, %6.1f MB: load %8.2f ms = %6.2f us/line"
      "  (read+parse %6.2f us/line, fold %5.2f us/line)\n",
      f.lines, f.threads, f.mb, f.load_s * 1e3, f.load_s * 1e6 / n, f.read_s * 1e6 / n,
      f.fold_s * 1e6 / n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const std::size_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const qb::testing::TempDir dir("projection-bench");

  qb::rt::Runtime runtime;
  std::printf("thread log projection (median of 5 loads)\n");
  const Figures a = measure(runtime, dir / "small.jsonl", small);
  print(a);
  const Figures b = measure(runtime, dir / "large.jsonl", large);
  print(b);
  const double ratio =
      (b.load_s / static_cast<double>(b.lines)) / (a.load_s / static_cast<double>(a.lines));
  std::printf("per-line time %zu vs %zu lines: x%.2f (1.00 = linear)\n", b.lines, a.lines, ratio);

  runtime.stop();
  return 0;
}
