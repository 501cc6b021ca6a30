// The server-sent event reader of upstream model streams: framing and JSON parsing of a Chat
// Completions stream of 20,000 chunks (about 250 bytes each, text deltas with a few tool-call
// argument deltas, as providers send them), fed in 1 KB chunks. Reports MB/s and events/s of
// the reader, and for comparison the same framing with nlohmann's own parse. Goal: 200 MB/s.
//
//   sse_reader_bench [events] [rounds]        (defaults 20000, 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "core/json/json.h"
#include "core/json/parse.h"
#include "qb-ai-api-bridge/sse/sse.h"

namespace {

using qb::api_bridge::sse::SseReader;

std::string chat_stream(std::size_t events) {
  std::string out;
  const char* words[] = {"The ", "answer ", "is ",  "in ",     "the ",   "file ",
                         "src/", "main",    ".cpp", ", line ", "42.\\n", "Caf\xC3\xA9 "};
  for (std::size_t i = 0; i < events; ++i) {
    out +=
        "data: {\"id\":\"chatcmpl-AbCdEfGhIjKlMnOpQrStUvWxYz012\",\"object\":"
        "\"chat.completion.chunk\",\"created\":1766000000,\"model\":\"gpt-4o-mini-2024-07-18\","
        "\"system_fingerprint\":\"fp_0123456789\",\"choices\":[{\"index\":0,\"delta\":";
    if (i % 10 == 9) {
      out +=
          "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"path\\\": \\\"a/"
          "b\\\"\"}}]}";
    } else {
      out += "{\"content\":\"";
      out += words[i % 12];
      out += "\"}";
    }
    out += ",\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

template <class ReadAll>
double seconds_per_round(const std::string& stream, int rounds, ReadAll read_all) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    read_all(stream);
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return qb::bench::percentile(samples, 0.5);
}

// Splits the framing from the parse: events are cut out of the stream by the reader's own
// rules and handed to `parse`.
std::size_t frame_only(std::string_view stream, std::vector<std::string_view>& data) {
  data.clear();
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = stream.find("\n\n", at);
    if (end == std::string_view::npos) break;
    data.push_back(stream.substr(at + 6, end - at - 6));
    at = end + 2;
  }
  return data.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string stream = chat_stream(events);
  const double mb = static_cast<double>(stream.size()) / 1e6;
  constexpr std::size_t kChunk = 1024;

  std::size_t seen = 0;
  const double reader_s = seconds_per_round(stream, rounds, [&](const std::string& s) {
    SseReader reader;
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); at += kChunk) {
      reader.push(std::string_view(s).substr(at, kChunk));
      for (;;) {
        auto step = reader.next();
        if (!step) {
          std::fprintf(stderr, "%s\n", step.error().message().c_str());
          std::exit(1);
        }
        if (*step != SseReader::Step::Event) break;
        n += reader.data().size();
        ++seen;
      }
    }
    if (n == 0) std::abort();
  });
  if (seen != events * static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "read %zu events, expected %zu\n", seen, events * rounds);
    return 1;
  }

  std::vector<std::string_view> data;
  frame_only(stream, data);
  data.pop_back();  // the end marker
  const double nlohmann_s = seconds_per_round(stream, rounds, [&](const std::string&) {
    std::size_t n = 0;
    for (std::string_view d : data) n += qb::json::Json::parse(d).size();
    if (n == 0) std::abort();
  });

  std::printf("sse reader: %zu events, %.1f MB, 1 KB chunks, median of %d rounds\n", events, mb,
              rounds);
  std::printf("  reader (framing + JSON):   %8.1f MB/s  %6.2f us/event\n", mb / reader_s,
              reader_s * 1e6 / static_cast<double>(events));
  std::printf("  nlohmann parse (no frame): %8.1f MB/s  %6.2f us/event\n", mb / nlohmann_s,
              nlohmann_s * 1e6 / static_cast<double>(events));
  std::printf("  goal: 200 MB/s: %s\n", mb / reader_s >= 200 ? "met" : "NOT met");
  return 0;
}
