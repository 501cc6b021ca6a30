// The stream translator bytes to bytes, for each of the 16 pairs of upstream and client kinds:
// an answer of 2,000 upstream events (the upstream fixture of qb-ai-api-bridge/testdata/streams
// with its first text event repeated), fed in 1 KB chunks. Reports per pair the time per
// upstream event, MB/s of upstream bytes and heap allocations per upstream event. Goal: under
// 5 us per upstream event.
//
//   stream_translate_bench [events] [rounds]        (defaults 2000, 20)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "qb-ai-api-bridge/stream_translator.h"
#include "qb-ai-api-bridge/testdata/support.h"

// The counting operator new hands out malloc'ed blocks, which the matching deletes free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using qb::api_bridge::StreamTranslator;
using qb::api_bridge::StreamTranslatorOptions;
using qb::api_bridge::neutral::ApiType;

using qb::api_bridge::testdata::Kind;
using qb::api_bridge::testdata::kKinds;

// The fixture with its first text event repeated until the stream holds `events` events.
std::string long_answer(const std::string& fixture, std::size_t events) {
  const std::string_view blank =
      fixture.find("\r\n\r\n") != std::string::npos ? "\r\n\r\n" : "\n\n";
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < fixture.size();) {
    std::size_t end = fixture.find(blank, at);
    if (end == std::string::npos) break;
    blocks.push_back(fixture.substr(at, end + blank.size() - at));
    at = end + blank.size();
  }
  std::size_t text = 0;
  while (text < blocks.size() && blocks[text].find("Checking ") == std::string::npos) ++text;
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out += blocks[i];
    if (i == text) {
      for (std::size_t k = blocks.size(); k < events; ++k) out += blocks[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  constexpr std::size_t kChunk = 1024;
  std::printf("stream translator: %zu upstream events per answer, 1 KB chunks, median of %d\n",
              events, rounds);
  std::printf("  %-24s %-24s %9s %9s %12s\n", "upstream", "client", "us/event", "MB/s",
              "allocs/event");
  bool met = true;
  for (const Kind& upstream : kKinds) {
    const std::string body =
        long_answer(qb::api_bridge::testdata::read(qb::api_bridge::testdata::root() / "streams" /
                                                   (std::string(upstream.name) + ".sse")),
                    events);
    for (const Kind& client : kKinds) {
      std::vector<double> samples;
      std::size_t allocs = 0;
      std::string out;
      for (int r = 0; r < rounds; ++r) {
        out.clear();
        const std::size_t before = allocations.load();
        const auto start = std::chrono::steady_clock::now();
        StreamTranslatorOptions options;
        options.upstream = upstream.type;
        options.client = client.type;
        StreamTranslator translator(options);
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
          if (!translator.push(std::string_view(body).substr(at, kChunk), out)) std::abort();
        }
        if (!translator.finish(out)) std::abort();
        samples.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        allocs = allocations.load() - before;
      }
      const double s = qb::bench::percentile(samples, 0.5);
      const double us = s * 1e6 / static_cast<double>(events);
      met = met && us < 5.0;
      std::printf("  %-24s %-24s %9.2f %9.1f %12.1f\n", upstream.name, client.name, us,
                  static_cast<double>(body.size()) / 1e6 / s,
                  static_cast<double>(allocs) / static_cast<double>(events));
    }
  }
  std::printf("  goal: under 5 us per upstream event: %s\n", met ? "met" : "NOT met");
  return 0;
}
