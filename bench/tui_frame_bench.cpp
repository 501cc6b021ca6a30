// Frames of the dashboard's chat screen at 160x48: drawing the frame, diffing it against the last
// one and writing the bytes to a sink. Reports frame times (p50, p99, max) with a transcript of
// 10,000 entries during a running turn, and with one agent entry growing by 1 KB chunks to 1 MB;
// then the bytes one frame writes when nothing changed, on a spinner tick, for one streamed chunk
// and for one scroll step.
//
// Usage: tui_frame_bench [frames]

#include "bench/bench_util.h"
#include "tui/term/renderer.h"
#include "tui/view/render_frame.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qb::tui;
using Clock = std::chrono::steady_clock;

constexpr term::u16 kColumns = 160;
constexpr term::u16 kRows = 48;

struct Scene {
  view::input::InputState input;
  std::vector<view::TranscriptEntry> entries;
  view::render::FrameState state;
  term::Buffer frame{kColumns, kRows};
  term::Renderer renderer;
  std::string sink;

  Scene() {
    state.input = &input;
    state.chat_started = true;
    state.header = [](term::Buffer& b, term::Rect r) {
      b.set_string(r.x, r.y, "Quillbay  agent: codex  profile: default  workspace: ~/src/app",
                   term::styles::bold, r.width);
    };
    state.footer = [](term::Buffer& b, term::Rect r) {
      b.set_string(r.x, static_cast<term::u16>(r.y + 1), "ctrl+c twice to quit", term::styles::dim,
                   r.width);
    };
  }

  // Draws, diffs and writes one frame; returns its time in milliseconds.
  double frame_ms() {
    const auto start = Clock::now();
    state.transcript = entries;
    const auto cursor = view::render::draw(frame, state);
    sink.clear();
    renderer.render(frame, cursor, sink);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::size_t frame_bytes() {
    (void)frame_ms();
    return sink.size();
  }
};

std::string agent_text(int i) {
  std::string t = "Answer " + std::to_string(i) + ": the build passes on Linux; ";
  t += "\u4e2d\u6587 wide text and e\u0301 combining marks wrap by display width.\n";
  for (int k = 0; k < 3; ++k)
    t += "- a point of the answer, long enough to wrap at a narrow width " + std::string(60, 'x') +
         "\n";
  return t;
}

void fill_history(Scene& s, int n) {
  using view::TranscriptKind;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        s.entries.push_back({TranscriptKind::User, "please look at item " + std::to_string(i), {}});
        break;
      case 1:
        s.entries.push_back({TranscriptKind::Tool, "Ran\ncargo test --all\nOutput ok", {}});
        break;
      case 2:
        s.entries.push_back({TranscriptKind::Tool, "Explored\nRead src/main.rs:42", {}});
        break;
      default:
        s.entries.push_back({TranscriptKind::Agent, agent_text(i), {}});
        break;
    }
  }
}

// About `size` bytes of prose made of words picked by a small generator (so that no two chunks
// look alike), with wide and combining characters and a line break now and then.
std::string text_chunk(unsigned seed, std::size_t size) {
  static const char* const kWords[] = {"the",          "build",     "passes",  "on",     "Linux",
                                       "\u4e2d\u6587", "caf\u00e9", "e\u0301", "answer", "streamed",
                                       "terminal",     "frame",     "diff",    "cells",  "wrap"};
  std::string out;
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % std::size(kWords)];
    out += (x >> 8) % 23 == 0 ? "\n" : " ";
  }
  return out;
}

void report(const char* name, const std::vector<double>& ms, std::size_t bytes) {
  std::printf("  %s: %zu frames, p50 %.3f ms, p99 %.3f ms, max %.3f ms, %.0f bytes/frame\n", name,
              ms.size(), qb::bench::percentile(ms, 0.50), qb::bench::percentile(ms, 0.99),
              *std::max_element(ms.begin(), ms.end()),
              static_cast<double>(bytes) / static_cast<double>(ms.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::printf("dashboard frames at %ux%u (draw, diff, bytes to a sink)\n", kColumns, kRows);

  // 10,000 entries during a running turn: the spinner moves, a chunk streams in every 4th frame
  // and the view scrolls every 50th.
  {
    Scene s;
    fill_history(s, 10'000);
    s.entries.push_back({view::TranscriptKind::Agent, "", {}});
    s.state.turn_elapsed = std::chrono::milliseconds(0);
    (void)s.frame_ms();
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
      *s.state.turn_elapsed += std::chrono::milliseconds(16);
      if (i % 4 == 0) s.entries.back().text += "streamed words of the answer ";
      if (i % 50 == 0) s.state.scroll = static_cast<term::u16>((i / 50) % 3);
      ms.push_back(s.frame_ms());
      bytes += s.sink.size();
    }
    report("10,000 entries, turn running", ms, bytes);
  }

  // One agent entry growing by 1 KB chunks to 1 MB.
  {
    Scene s;
    s.entries.push_back({view::TranscriptKind::User, "write a long answer", {}});
    s.entries.push_back({view::TranscriptKind::Agent, "", {}});
    s.state.turn_elapsed = std::chrono::milliseconds(0);
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; s.entries.back().text.size() < (1u << 20); ++i) {
      s.entries.back().text += text_chunk(static_cast<unsigned>(i), 1024);
      *s.state.turn_elapsed += std::chrono::milliseconds(16);
      ms.push_back(s.frame_ms());
      bytes += s.sink.size();
    }
    report("one entry growing to 1 MB by 1 KB chunks", ms, bytes);
  }

  // Bytes of single changes, on a full screen of 10,000 entries.
  {
    Scene s;
    fill_history(s, 10'000);
    s.entries.push_back({view::TranscriptKind::Agent, "the answer so far", {}});
    s.state.turn_elapsed = std::chrono::milliseconds(1000);
    (void)s.frame_bytes();
    std::printf("  bytes per frame:\n");
    std::printf("    idle: %zu\n", s.frame_bytes());
    *s.state.turn_elapsed += std::chrono::milliseconds(80);
    std::printf("    spinner tick: %zu\n", s.frame_bytes());
    s.entries.back().text += " and more";
    std::printf("    one chunk within the last row: %zu\n", s.frame_bytes());
    s.entries.back().text += std::string(200, 'w');
    std::printf("    one chunk that adds rows (the chat area moves up): %zu\n", s.frame_bytes());
    s.state.scroll = 1;
    std::printf("    one scroll step: %zu\n", s.frame_bytes());
    s.state.turn_elapsed.reset();
    (void)s.frame_bytes();
    std::printf("    idle after the turn: %zu\n", s.frame_bytes());
  }
  return 0;
}
