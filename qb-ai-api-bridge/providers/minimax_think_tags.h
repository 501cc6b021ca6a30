#pragma once

// MiniMax writes its reasoning inline between "<think>" and "</think>": this stream fix-up
// splits the text as it streams into reasoning blocks and text blocks. Tags split over chunks
// are held back until the next chunk shows whether they are tags.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/renumber.h"

namespace qb::api_bridge::providers::minimax::think_tags {

enum class OpenKind : std::uint8_t { None, Text, Thinking };

// One upstream text block in progress.
struct ThinkTextState {
  std::string pending;        // a tail that may be the start of a tag
  bool inside_think = false;  // the text now being read is reasoning
  OpenKind open_kind = OpenKind::None;
  std::uint64_t open_index = 0;  // output index of the open block
  bool fed = false;              // some text of the block went through the splitter
};

struct MiniMaxStreamState {
  std::map<std::uint64_t, ThinkTextState> texts;  // by upstream index
  renumber::Remap remap;                          // other upstream blocks -> output index
  std::uint64_t next_index = 0;                   // shared by all output blocks
};

struct ThinkSegment {
  std::string text;
  bool reasoning = false;
  bool operator==(const ThinkSegment&) const = default;
};

// Splits `text` at the tags, flipping `inside_think` at each; unless `final`, a tail that may
// begin the tag sought is kept in `pending` instead of being returned.
std::vector<ThinkSegment> split_think_tags(ThinkTextState& state, std::string_view text,
                                           bool final);

// Splits new text of upstream block `index` and appends the events of its segments.
void feed_text(MiniMaxStreamState& state, std::uint64_t index, std::string_view text,
               std::vector<neutral::BridgeStreamEvent>& out);

// Flushes what upstream block `index` held back, closes its open block and forgets it.
void finish_block(MiniMaxStreamState& state, std::uint64_t index,
                  std::vector<neutral::BridgeStreamEvent>& out);

void rewrite_stream_events(MiniMaxStreamState& state,
                           std::vector<neutral::BridgeStreamEvent>& events);

}  // namespace qb::api_bridge::providers::minimax::think_tags
