// Stream translation: a streamed answer of about 2,000 upstream events (reasoning, text and two
// tool calls whose arguments come in pieces) carried from each upstream kind to each client kind
// by the stream translator, fed in 1 KB chunks (event framing and parsing, the upstream kind's
// decoder, the client kind's encoder and the frames' bytes). The upstream bytes of each kind are
// written by that kind's own stream encoder. Reports per pair the median time per upstream event
// (goal: under 5 us), MB/s of upstream bytes and heap allocations per upstream event (counted by
// this program's operator new).
//
//   translation_stream_bench [rounds] [upstream kind] [client kind]   (default 30, all pairs)
//
// Kinds are named as in the report: chat, responses, anthropic, gemini.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "bench/translation_kinds.h"
#include "qb-ai-api-bridge/sse.h"
#include "qb-ai-api-bridge/stream_translator.h"

// The counting operator new hands out malloc'ed blocks, which the matching deletes free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace ab = qb::api_bridge;
using namespace qb::bench::translation;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1024;

// The neutral answer: reasoning, text, then two tool calls with their arguments in pieces.
std::vector<BridgeStreamEvent> answer() {
  static const char* kWords[] = {"The ", "answer ", "is ",  "in ",     "the ",  "file ",
                                 "src/", "main",    ".cpp", ", line ", "42.\n", "Caf\xC3\xA9 "};
  std::vector<BridgeStreamEvent> events;
  events.push_back(ab::ResponseStart{"resp_0123456789abcdef", "gpt-4o-2024-08-06", {}});
  events.push_back(ab::MessageStart{ab::Role::Assistant, "msg_0123456789abcdef", {}});
  events.push_back(ab::ContentBlockStart{0, ab::ReasoningBlock{}});
  for (std::size_t i = 0; i < 300; ++i) events.push_back(ab::ReasoningDelta{0, kWords[i % 12]});
  events.push_back(ab::ContentBlockStop{0, std::nullopt});
  events.push_back(ab::ContentBlockStart{1, ab::TextBlock{}});
  for (std::size_t i = 0; i < 1400; ++i) events.push_back(ab::TextDelta{1, kWords[(i * 5) % 12]});
  events.push_back(ab::ContentBlockStop{1, std::nullopt});
  for (std::uint64_t call = 0; call < 2; ++call) {
    const std::string id = "call_" + std::to_string(call) + "AbCdEfGhIjKlMnOp";
    const std::string name = call == 0 ? "read_file" : "search_code";
    events.push_back(ab::ContentBlockStart{2 + call, ab::ToolCallBlock{id, name, Json(), {}}});
    events.push_back(ab::ToolCallDelta{name, id, "{\"path\": \""});
    for (std::size_t i = 0; i < 140; ++i) events.push_back(ab::ToolCallDelta{{}, id, "src/a"});
    events.push_back(ab::ToolCallDelta{{}, id, "\"}"});
    events.push_back(ab::ContentBlockStop{2 + call, std::nullopt});
  }
  const ab::Usage usage{1200, 2100, 3300};
  events.push_back(ab::Finish{ab::FinishReason::ToolCall, usage, {}});
  events.push_back(ab::Done{usage, {}});
  return events;
}

// The upstream bytes of `kind` for the answer.
std::string upstream_bytes(ApiType kind, const std::vector<BridgeStreamEvent>& events) {
  StreamState state;
  std::string out;
  for (const BridgeSseEvent& frame : encode_events(kind, events, state)) {
    ab::sse_frame(frame, out);
  }
  if (kind == ApiType::OpenAiChat) out += "data: [DONE]\n\n";
  return out;
}

// The events of an upstream stream, as the event reader counts them.
std::size_t count_events(std::string_view bytes) {
  ab::SseReader reader;
  reader.push(bytes);
  std::size_t n = 0;
  while (must(reader.next(), "reader") == ab::SseReader::Step::Event) ++n;
  return n;
}

struct Run {
  std::size_t allocations = 0;
  std::size_t output_bytes = 0;
};

// One pass of the stream through the stream translator.
Run translate(ApiType from, ApiType to, std::string_view bytes, std::string& out) {
  Run run;
  out.clear();
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  ab::StreamTranslatorOptions options;
  options.upstream = from;
  options.client = to;
  ab::StreamTranslator translator(std::move(options));
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    must(translator.push(bytes.substr(at, kChunk), out), "stream");
  }
  must(translator.finish(out), "stream end");
  run.allocations = g_allocations.load(std::memory_order_relaxed) - before;
  run.output_bytes = out.size();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string_view only_from = argc > 2 ? argv[2] : "";
  const std::string_view only_to = argc > 3 ? argv[3] : "";
  const std::vector<BridgeStreamEvent> neutral = answer();
  std::printf("stream translation: %zu neutral events, 1 KB chunks, median of %d rounds\n",
              neutral.size(), rounds);
  std::printf("%-22s %7s %8s %9s %8s %9s %7s %5s\n", "upstream -> client", "events", "KB",
              "us/event", "MB/s", "allocs/ev", "out KB", "goal");
  bool all_met = true;
  std::string out;
  out.reserve(4 << 20);
  for (ApiType from : kKinds) {
    if (!only_from.empty() && only_from != short_name(from)) continue;
    const std::string bytes = upstream_bytes(from, neutral);
    const std::size_t events = count_events(bytes);
    for (ApiType to : kKinds) {
      if (!only_to.empty() && only_to != short_name(to)) continue;
      std::vector<double> samples;
      Run run;
      for (int r = 0; r < rounds + 2; ++r) {
        const auto start = Clock::now();
        run = translate(from, to, bytes, out);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (r >= 2) samples.push_back(s);
      }
      const double s = qb::bench::percentile(samples, 0.5);
      const double per_event = s * 1e6 / static_cast<double>(events);
      const bool counted = from != to;
      if (counted && per_event >= 5) all_met = false;
      char pair[64];
      std::snprintf(pair, sizeof pair, "%s -> %s", short_name(from).data(), short_name(to).data());
      std::printf("%-22s %7zu %8.1f %9.2f %8.1f %9.2f %7.1f %5s\n", pair, events,
                  static_cast<double>(bytes.size()) / 1024, per_event,
                  static_cast<double>(bytes.size()) / 1e6 / s,
                  static_cast<double>(run.allocations) / static_cast<double>(events),
                  static_cast<double>(run.output_bytes) / 1024,
                  counted ? (per_event < 5 ? "met" : "NOT") : "-");
    }
  }
  std::printf("goal (12 pairs of different kinds under 5 us per upstream event): %s\n",
              all_met ? "met" : "NOT met");
  return 0;
}
