/*
 * Splits streamed text at think tags and sends it on as separate reasoning and text blocks. Each
 * upstream text block has its own state: whether it is inside a tag, the possible start of a tag
 * held back, and the output block now open. Deltas feed that state, and a stop, Finish or Done
 * flushes and closes it. One upstream block may thus give several output blocks or none, all
 * numbered from the counter shared with the other blocks.
 */
#include "qb-ai-api-bridge/providers/minimax_think_tags.h"

#include <algorithm>
#include <utility>

#include "qb-ai-api-bridge/providers/renumber.h"

namespace qb::api_bridge::providers::minimax::think_tags {

namespace {

using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Finish;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::TextBlock;
using neutral::TextDelta;

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Keeps at most one output block open per upstream text block and changes it only when the kind
// changes. A fresh state given "<think>a</think>b" yields a reasoning block with "a", its stop,
// and a text block with "b".
void emit_segments(MiniMaxStreamState& state, ThinkTextState& text_state,
                   std::vector<ThinkSegment>& segments, std::vector<BridgeStreamEvent>& out) {
  for (auto& segment : segments) {
    // A tag at the very start, or two tags in a row, gives an empty segment; skipping it avoids
    // opening a block without content.
    if (segment.text.empty()) continue;
    const OpenKind kind = segment.reasoning ? OpenKind::Thinking : OpenKind::Text;
    if (text_state.open_kind != kind) {
      if (text_state.open_kind != OpenKind::None) {
        out.emplace_back(ContentBlockStop{text_state.open_index, std::nullopt});
      }
      const std::uint64_t index = state.next_index++;
      out.emplace_back(ContentBlockStart{
          index, segment.reasoning ? ContentBlock{ReasoningBlock{}} : ContentBlock{TextBlock{}}});
      text_state.open_kind = kind;
      text_state.open_index = index;
    }
    if (segment.reasoning) {
      out.emplace_back(ReasoningDelta{text_state.open_index, std::move(segment.text)});
    } else {
      out.emplace_back(TextDelta{text_state.open_index, std::move(segment.text)});
    }
  }
}

// Ends because finish_block erases the entry it is given, so the first entry is a new one on each
// turn.
void finish_all(MiniMaxStreamState& state, std::vector<BridgeStreamEvent>& out) {
  while (!state.texts.empty()) finish_block(state, state.texts.begin()->first, out);
}

}  // namespace

std::vector<ThinkSegment> split_think_tags(ThinkTextState& state, std::string_view text,
                                           bool final) {
  std::vector<ThinkSegment> segments;
  while (true) {
    // Only the tag that would change the current mode is looked for, so a closing tag outside of
    // thinking stays in the text.
    const std::string_view tag = state.inside_think ? kCloseTag : kOpenTag;
    const bool reasoning = state.inside_think;
    if (const auto at = text.find(tag); at != std::string_view::npos) {
      segments.push_back({std::string(text.substr(0, at)), reasoning});
      state.inside_think = !state.inside_think;
      text.remove_prefix(at + tag.size());
      continue;
    }
    if (!final) {
      // A tag may be cut by the end of a delta: "ab<thi" sends "ab" and holds "<thi" for the next
      // call. One character less than the tag is enough, as a whole tag would have been found
      // above.
      for (std::size_t held = std::min(tag.size() - 1, text.size()); held > 0; --held) {
        if (tag.starts_with(text.substr(text.size() - held))) {
          state.pending.assign(text.substr(text.size() - held));
          text.remove_suffix(held);
          break;
        }
      }
    }
    // With final set nothing is held back, so an unfinished tag comes out as ordinary characters
    // of the current mode.
    segments.push_back({std::string(text), reasoning});
    return segments;
  }
}

void feed_text(MiniMaxStreamState& state, std::uint64_t index, std::string_view text,
               std::vector<BridgeStreamEvent>& out) {
  ThinkTextState& text_state = state.texts[index];
  // Records that deltas arrived, so that the text repeated in the stop event is not sent again.
  text_state.fed = true;
  std::vector<ThinkSegment> segments;
  if (text_state.pending.empty()) {
    segments = split_think_tags(text_state, text, false);
  } else {
    // The held text is moved out before splitting, because the split may write a new pending value
    // while it still reads this text.
    std::string joined = std::exchange(text_state.pending, {});
    joined.append(text);
    segments = split_think_tags(text_state, joined, false);
  }
  emit_segments(state, text_state, segments, out);
}

void finish_block(MiniMaxStreamState& state, std::uint64_t index,
                  std::vector<BridgeStreamEvent>& out) {
  auto found = state.texts.find(index);
  // Makes a repeated stop, or a stop for a block that was never opened, emit nothing.
  if (found == state.texts.end()) return;
  ThinkTextState& text_state = found->second;
  const std::string pending = std::exchange(text_state.pending, {});
  // The final split releases a partial tag that no further delta can complete.
  auto segments = split_think_tags(text_state, pending, true);
  emit_segments(state, text_state, segments, out);
  if (text_state.open_kind != OpenKind::None) {
    out.emplace_back(ContentBlockStop{text_state.open_index, std::nullopt});
  }
  state.texts.erase(found);
}

void rewrite_stream_events(MiniMaxStreamState& state, std::vector<BridgeStreamEvent>& events) {
  std::vector<BridgeStreamEvent> out;
  out.reserve(events.size() + 2);
  for (auto& event : events) {
    if (auto* start = std::get_if<ContentBlockStart>(&event)) {
      if (std::holds_alternative<TextBlock>(start->block)) {
        // No block is started yet, because the first characters decide whether it is reasoning or
        // text.
        state.texts.try_emplace(start->index);
        continue;
      }
      start->index = renumber::assign(state.remap, state.next_index, start->index);
    } else if (auto* delta = std::get_if<TextDelta>(&event)) {
      feed_text(state, delta->index, delta->text, out);
      continue;
    } else if (auto* reasoning = std::get_if<ReasoningDelta>(&event)) {
      reasoning->index = renumber::mapped(state.remap, reasoning->index);
    } else if (auto* stop = std::get_if<ContentBlockStop>(&event)) {
      const auto* block = stop->block ? std::get_if<TextBlock>(&*stop->block) : nullptr;
      auto text_state = state.texts.find(stop->index);
      if (block != nullptr) {
        // Takes the text from the stop event only if no delta was fed for this block.
        if (text_state != state.texts.end() && !text_state->second.fed && !block->text.empty()) {
          feed_text(state, stop->index, block->text, out);
        }
        finish_block(state, stop->index, out);
        // The upstream stop is not passed on; finish_block has already sent a stop for whichever
        // output block was open.
        continue;
      }
      if (text_state != state.texts.end()) {
        finish_block(state, stop->index, out);
        continue;
      }
      stop->index = renumber::mapped(state.remap, stop->index);
    } else if (std::holds_alternative<Finish>(event) || std::holds_alternative<Done>(event)) {
      // Blocks the upstream left open are closed ahead of the Finish or Done event, which is then
      // passed on itself.
      finish_all(state, out);
    }
    out.push_back(std::move(event));
  }
  events = std::move(out);
}

}  // namespace qb::api_bridge::providers::minimax::think_tags
