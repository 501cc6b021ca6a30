// Replay of a large workspace-threads.jsonl: 200,000 thread-event-like records of about 300 bytes
// (about 60 MB) read back with storage::jsonl::read_events. Reports lines/s, MB/s and the peak
// resident memory (ru_maxrss) before and after the replay. Goal: under one second.
//
//   jsonl_replay_bench [lines]        (default 200000)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/record.h"
#include "core/storage/jsonl.h"
#include "core/testing/temp_dir.h"

namespace bench {

// One of the three record kinds mixed in the file. make_event fills these structs by position and
// most members are strings, so swapping two of them here still compiles but puts values under the
// wrong JSON keys.
struct Created {
  std::uint8_t schema_version = 1;
  std::string event_id;
  std::string occurred_at;
  std::string thread_id;
  std::string workspace_id;
  std::string agent_id;
  std::string title;
  std::optional<std::string> cwd;
};

struct FirstUserPromptSet {
  std::uint8_t schema_version = 1;
  std::string event_id;
  std::string occurred_at;
  std::string thread_id;
  std::string prompt;
};

struct StatusChanged {
  std::uint8_t schema_version = 1;
  std::string event_id;
  std::string occurred_at;
  std::string thread_id;
  std::string agent_id;
  std::string status;
  std::optional<std::string> detail;
  bool turn_active = false;
};

// Holds one line of the file. The alternatives stand in the same order as the names in
// Describe<ThreadEvent>::variants, which lists no types, so keep the two orders aligned when
// adding a kind.
struct ThreadEvent {
  std::variant<Created, FirstUserPromptSet, StatusChanged> event;
};

}  // namespace bench

// These specializations sit outside namespace bench because a template can only be specialized
// from a namespace that encloses it. They come before main because they must be declared ahead of
// their first use by the record writer and reader.
template <>
struct qb::json::Describe<bench::Created> {
  using R = bench::Created;
  static constexpr std::string_view name = "Created";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("event_id", &R::event_id),
                                            field("occurred_at", &R::occurred_at),
                                            field("thread_id", &R::thread_id),
                                            field("workspace_id", &R::workspace_id),
                                            field("agent_id", &R::agent_id),
                                            field("title", &R::title),
                                            optional_field("cwd", &R::cwd)};
};
template <>
struct qb::json::Describe<bench::FirstUserPromptSet> {
  using R = bench::FirstUserPromptSet;
  static constexpr std::string_view name = "FirstUserPromptSet";
  static constexpr auto fields =
      std::tuple{field("schema_version", &R::schema_version), field("event_id", &R::event_id),
                 field("occurred_at", &R::occurred_at), field("thread_id", &R::thread_id),
                 field("prompt", &R::prompt)};
};
template <>
struct qb::json::Describe<bench::StatusChanged> {
  using R = bench::StatusChanged;
  static constexpr std::string_view name = "StatusChanged";
  static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version),
                                            field("event_id", &R::event_id),
                                            field("occurred_at", &R::occurred_at),
                                            field("thread_id", &R::thread_id),
                                            field("agent_id", &R::agent_id),
                                            field("status", &R::status),
                                            optional_field("detail", &R::detail),
                                            field("turn_active", &R::turn_active)};
};
template <>
struct qb::json::Describe<bench::ThreadEvent> {
  static constexpr std::string_view name = "ThreadEvent";
  static constexpr std::string_view tag = "event";
  static constexpr std::array variants = {
      qb::json::VariantName{"created", "Created"},
      qb::json::VariantName{"first_user_prompt_set", "FirstUserPromptSet"},
      qb::json::VariantName{"thread_agent_status_changed", "ThreadAgentStatusChanged"}};
  static constexpr auto variant_member = &bench::ThreadEvent::event;
};

namespace bench {
namespace {

// Each digit takes the low four bits of a fresh 64-bit draw: a draw ending in 0x2b gives 0x2b & 15
// = 11, so 'b'. A 32-digit id uses 32 draws, and changing a length shifts the random values after
// it.
std::string hex(std::mt19937_64& rng, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back(kDigits[rng() & 15]);
  return out;
}

// A record of about 300 bytes of compact JSON, of one of the three kinds.
ThreadEvent make_event(std::mt19937_64& rng, std::size_t i) {
  const std::string head_id = "evt_" + hex(rng, 32);
  char when[32];
  // The fields wrap separately, so they stay in range but do not rise steadily with i. For i =
  // 3725: day 1 + 1, hour 5, minute 5, second 62 % 60 = 2 and milliseconds 725 give
  // 2025-03-02T05:05:02.725Z. Those 24 characters and the terminator fit the buffer.
  std::snprintf(when, sizeof when, "2025-03-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + i % 28, i % 24,
                i % 60, (i / 60) % 60, i % 1000);
  const std::string thread = "wt_" + hex(rng, 32);
  // The kinds take turns, so 200,000 lines hold 66,667 of each of the first two and 66,666 of the
  // last.
  switch (i % 3) {
    case 0:
      return {Created{1, head_id, when, thread, "ws_" + hex(rng, 32), "claude-code",
                      "Refactor the settings loader " + hex(rng, 4),
                      "/home/dev/projects/quillbay/" + hex(rng, 6)}};
    case 1:
      return {FirstUserPromptSet{1, head_id, when, thread,
                                 "Please fix the failing build in core/config, then run the "
                                 "tests again. Ref " +
                                     hex(rng, 8)}};
    default:
      return {StatusChanged{1, head_id, when, thread, "ta_" + hex(rng, 24), "running",
                            "waiting for tool output: npm test " + hex(rng, 6), true}};
  }
}

// The high-water mark of the whole process, which does not fall when memory is freed. Linux gives
// it in KiB, and the divisions by 1024 in main rely on that.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const qb::testing::TempDir dir("replay-bench");
  const auto path = dir / "workspace-threads.jsonl";

  {  // Written line by line, so the writer holds no records when the replay starts.
    std::ofstream out(path, std::ios::binary);
    // The fixed seed makes the lines the same on each run, so timings can be compared.
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < lines; ++i) {
      out << qb::json::write_record_compact(bench::make_event(rng, i)) << '\n';
    }
  }
  // The stream was closed at the end of the block above, so the size includes the last buffered
  // bytes. Megabytes here are 10^6 bytes, while memory is printed in MiB.
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  // Taken after the writing, so the peak of generating the file is already in the baseline.
  const long rss_before = bench::max_rss_kib();
  std::vector<double> seconds;
  std::size_t read = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto events = qb::storage::jsonl::read_events<bench::ThreadEvent>(path);
    // The clock stops while events is still alive, so freeing the records is not timed. They are
    // freed at the end of each pass, before the next one reads.
    const auto t1 = std::chrono::steady_clock::now();
    if (!events) {
      std::fprintf(stderr, "%s\n", events.error().message().c_str());
      return 1;
    }
    read = events->size();
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  const long rss_after = bench::max_rss_kib();
  std::sort(seconds.begin(), seconds.end());
  // With five passes the index is 2, the third fastest, so a single slow pass has little effect.
  const double median = seconds[seconds.size() / 2];

  std::printf("jsonl replay: %zu lines, %.1f MB (%.0f bytes/line)\n", read, mb,
              mb * 1e6 / static_cast<double>(lines));
  std::printf("  median of %zu runs: %.3f s  (best %.3f s)\n", seconds.size(), median, seconds[0]);
  std::printf("  %.0f lines/s, %.1f MB/s\n", static_cast<double>(read) / median, mb / median);
  // The growth counts only what rises above the earlier peak, over all five passes together.
  std::printf("  peak RSS: %.1f MiB before, %.1f MiB after (+%.1f MiB for the records)\n",
              rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
  // A missed goal is only printed and still exits with 0; a failed read exits with 1.
  std::printf("  goal < 1 s: %s\n", median < 1.0 ? "met" : "MISSED");
  return 0;
}
