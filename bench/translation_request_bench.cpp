// Request translation, bytes to bytes: a client body of one API kind becomes the upstream body
// of another (parse, decode, encode, write), for each pair of the four kinds. The client bodies
// are one conversation written by each kind's own encoder: a system text, 20 conversation items
// (user and assistant turns, tool calls and their results) and 4 function tools, about 5 KB.
// Reports the median time per pair (and its 99th percentile) and the stages' medians; goal: a
// median under 50 us per pair.
//
//   translation_request_bench [rounds] [client kind] [upstream kind]   (default 2000, all pairs)
//
// Kinds are named as in the report: chat, responses, anthropic, gemini.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/translation_kinds.h"
#include "core/json/document_reader.h"
#include "core/json/json.h"
#include "core/json/parse.h"

namespace {

namespace neutral = qb::api_bridge::neutral;
using namespace qb::bench::translation;
using Clock = std::chrono::steady_clock;

// Takes `count` words in table order, wrapping after the 18th. The seed sets the start: words(1,
// 3) begins at index 7 % 18 = 7 and gives "test reads config". Equal arguments give equal text, so
// the bodies stay the same from run to run.
std::string words(std::size_t seed, std::size_t count) {
  static const char* kWords[] = {"the",   "build", "fails", "in",     "src/main.cpp", "because",
                                 "a",     "test",  "reads", "config", "values",       "twice;",
                                 "check", "line",  "42",    "and",    "the",          "caller"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[(seed * 7 + i) % std::size(kWords)];
  }
  return out;
}

// The number under "x" is all that differs between the tools' schemas; schema(2) ends in "x":2}.
Json schema(std::size_t i) {
  return Json::parse(
      R"({"type":"object","properties":{"path":{"type":"string","description":"File path relative to the workspace root"},"line":{"type":"integer","description":"One-based line number"},"pattern":{"type":"string"},"recursive":{"type":"boolean"}},"required":["path"],"additionalProperties":false,"x":)" +
      std::to_string(i) + "}");
}

neutral::MessageItem message(neutral::Role role, std::string text) {
  neutral::MessageItem item;
  item.role = role;
  item.content.push_back(neutral::TextBlock{std::move(text)});
  return item;
}

// The shared conversation: 20 items and 4 tools.
BridgeRequest conversation() {
  static const char* kTools[] = {"read_file", "search_code", "run_tests", "edit_file"};
  BridgeRequest request;
  request.model = "gpt-4o-2024-08-06";
  request.temperature = 0.2;
  request.max_output_tokens = 4096;
  request.system.push_back(
      neutral::TextBlock{"You are a careful coding assistant. " + words(1, 30)});
  for (std::size_t i = 0; i < 4; ++i) {
    neutral::BridgeTool tool;
    tool.name = kTools[i];
    tool.description = "Tool " + std::string(kTools[i]) + ": " + words(i, 12);
    tool.parameters = schema(i);
    request.tools.push_back(std::move(tool));
  }
  // Each turn adds four items, so the loop makes 16 of the 20 and the four messages after it the
  // rest. The seeds do not repeat between turns: turn 0 uses 0, 1 and 2, turn 1 uses 3, 4 and 5.
  for (std::size_t turn = 0; turn < 4; ++turn) {
    request.messages.push_back(message(neutral::Role::User, words(turn * 3, 28)));
    request.messages.push_back(message(neutral::Role::Assistant, words(turn * 3 + 1, 22)));
    neutral::ToolCallItem call;
    call.id = "call_" + std::to_string(turn) + "AbCdEfGhIjKl";
    call.name = kTools[turn];
    // For turn 2 this is {"path":"src/module2.cpp","line":42}.
    call.arguments = Json::parse(R"({"path":"src/module)" + std::to_string(turn) +
                                 R"(.cpp","line":)" + std::to_string(40 + turn) + "}");
    // Copied, not moved: the result below still needs call.id to name the call it answers.
    request.messages.push_back(call);
    neutral::ToolResultItem result;
    result.tool_call_id = call.id;
    result.content.push_back(neutral::TextBlock{words(turn * 3 + 2, 30)});
    request.messages.push_back(std::move(result));
  }
  request.messages.push_back(message(neutral::Role::User, words(20, 25)));
  request.messages.push_back(message(neutral::Role::Assistant, words(21, 30)));
  request.messages.push_back(message(neutral::Role::User, words(22, 20)));
  request.messages.push_back(message(neutral::Role::User, words(23, 12)));
  request.tool_choice = neutral::ToolChoice::automatic();
  return request;
}

// Samples of one pair in microseconds, one entry per counted round in each vector. The total is
// measured on its own from t0 to t4, and medians are taken per vector, so the stage medians need
// not add up to the total's median.
struct Stages {
  std::vector<double> total, parse, decode, encode, write;
};

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string_view only_from = argc > 2 ? argv[2] : "";
  const std::string_view only_to = argc > 3 ? argv[3] : "";
  const BridgeRequest neutral = conversation();
  std::string bodies[4];
  for (ApiType kind : kKinds) {
    // Indexed by the enum's value, so the values of the four kinds have to lie in 0 to 3. The
    // bodies are encoded before any timing starts.
    bodies[static_cast<int>(kind)] = qb::json::to_compact(encode_request(kind, neutral));
  }

  std::printf("request translation: %d rounds per pair, median us (goal: total under 50)\n",
              rounds);
  std::printf("%-22s %6s %8s %8s %8s %8s %8s %8s %6s\n", "client -> upstream", "bytes", "total",
              "p99", "parse", "decode", "encode", "write", "goal");
  qb::json::DocumentReader reader;
  // Only a timed pair of different kinds can clear this, so a run narrowed by the arguments judges
  // just the pairs it ran.
  bool all_met = true;
  for (ApiType from : kKinds) {
    const std::string& body = bodies[static_cast<int>(from)];
    if (!only_from.empty() && only_from != short_name(from)) continue;
    for (ApiType to : kKinds) {
      if (!only_to.empty() && only_to != short_name(to)) continue;
      Stages s;
      std::size_t written = 0;
      // A tenth more rounds run than are counted: with 2000 the loop makes 2200 passes and drops
      // the first 200. Below 10 rounds the integer division gives 0 and there is no warm-up.
      for (int r = 0; r < rounds + rounds / 10; ++r) {
        const auto t0 = Clock::now();
        Json parsed = must(reader.parse(body), "parse");
        const auto t1 = Clock::now();
        BridgeRequest request = decode_request(from, std::move(parsed));
        const auto t2 = Clock::now();
        // The move picks the rvalue overload, which lets the encoder take parts of the request
        // instead of copying them; nothing reads the request afterwards.
        Json upstream = encode_request(to, std::move(request));
        const auto t3 = Clock::now();
        std::string out = qb::json::to_compact(upstream);
        // Read before `upstream` and `out` are destroyed at the end of the loop body, so freeing
        // them is not in the total.
        const auto t4 = Clock::now();
        written = out.size();
        if (r < rounds / 10) continue;  // warm-up
        s.total.push_back(us(t4 - t0));
        s.parse.push_back(us(t1 - t0));
        s.decode.push_back(us(t2 - t1));
        s.encode.push_back(us(t3 - t2));
        s.write.push_back(us(t4 - t3));
      }
      const double total = qb::bench::percentile(s.total, 0.5);
      // A kind to itself is timed and printed with "-" but not judged, which leaves 12 of the 16
      // pairs. A median of exactly 50 counts as missed.
      const bool counted = from != to;
      if (counted && total >= 50) all_met = false;
      char pair[64];
      // %s needs terminated strings; short_name returns views of whole literals, so data() is
      // terminated.
      std::snprintf(pair, sizeof pair, "%s -> %s", short_name(from).data(), short_name(to).data());
      std::printf("%-22s %6zu %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %6s\n", pair, body.size(), total,
                  qb::bench::percentile(s.total, 0.99), qb::bench::percentile(s.parse, 0.5),
                  qb::bench::percentile(s.decode, 0.5), qb::bench::percentile(s.encode, 0.5),
                  qb::bench::percentile(s.write, 0.5),
                  counted ? (total < 50 ? "met" : "NOT") : "-");
      (void)written;
    }
  }
  std::printf("goal (12 pairs of different kinds under 50 us): %s\n", all_met ? "met" : "NOT met");
  return 0;
}
