/*
 * Rewrites Kimi requests in place and turns tool calls written as marked-up text into tool-call
 * blocks of the event stream. Text is collected in a buffer per upstream index; each delta either
 * keeps it held or releases it, and a stop, Finish or Done hands what is still held to the section
 * parser. Output numbers come from one counter in the state, so calls, released text and other
 * blocks share one sequence. The same state must be passed for every batch of a stream, since a
 * marker or a block may span batches.
 */
#include "qb-ai-api-bridge/providers/kimi.h"

#include <utility>

#include "core/json/parse.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/providers/renumber.h"

namespace qb::api_bridge::providers::kimi {

namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ReasoningDelta;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;

constexpr std::string_view kSectionBegin = "<|tool_calls_section_begin|>";
constexpr std::string_view kSectionEnd = "<|tool_calls_section_end|>";
constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";

// The id is the whole trimmed header, while name may be only the part before its last colon.
struct SectionCall {
  std::string id;
  std::string name;
  Json arguments;
};

std::string_view trim(std::string_view text) {
  return text::trim_unicode_whitespace(text);
}

// "name:digits" and "name:" name the function before the colon; any other header is the name.
std::optional<std::string> call_name(std::string_view header) {
  // The last colon decides: "functions.read:3" gives "functions.read", but "ns:tool:x1" stays
  // whole because "x1" is not all digits.
  const auto colon = header.rfind(':');
  if (colon == std::string_view::npos) return std::string(header);
  const std::string_view after = header.substr(colon + 1);
  // With nothing after the colon the loop does not run, so "get_weather:" still gives
  // "get_weather".
  for (char c : after) {
    if (c < '0' || c > '9') return std::string(header);
  }
  const std::string_view name = trim(header.substr(0, colon));
  // A header such as ":7" leaves no name, and the caller then rejects the whole section rather
  // than this one call.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The calls of a text that is exactly one section (white space around it aside); none when the
// text is no section, holds no call or breaks the grammar anywhere.
std::optional<std::vector<SectionCall>> section_calls(std::string_view whole) {
  const std::string_view text = trim(whole);
  // The length test ensures that both markers fit side by side, so the body length computed below
  // cannot wrap around.
  if (text.size() < kSectionBegin.size() + kSectionEnd.size() || !text.starts_with(kSectionBegin) ||
      !text.ends_with(kSectionEnd)) {
    return std::nullopt;
  }
  const std::string_view body =
      text.substr(kSectionBegin.size(), text.size() - kSectionBegin.size() - kSectionEnd.size());
  std::vector<SectionCall> calls;
  std::size_t at = 0;
  while (true) {
    const std::string_view rest = trim(body.substr(at));
    if (rest.empty()) break;
    // rest is a view into body, so the pointer difference is the offset of its first visible
    // character. This moves at past the white space between calls.
    at = static_cast<std::size_t>(rest.data() - body.data());
    if (!rest.starts_with(kCallBegin)) return std::nullopt;
    const std::size_t header_at = at + kCallBegin.size();
    const std::size_t argument_at = body.find(kArgumentBegin, header_at);
    if (argument_at == std::string_view::npos) return std::nullopt;
    const std::string_view header = trim(body.substr(header_at, argument_at - header_at));
    if (header.empty()) return std::nullopt;
    const std::size_t arguments_at = argument_at + kArgumentBegin.size();
    const std::size_t end_at = body.find(kCallEnd, arguments_at);
    if (end_at == std::string_view::npos) return std::nullopt;
    // Arguments must be a JSON object. Empty text, an array or a bare number makes the whole text
    // count as no section, even if earlier calls were well formed.
    auto arguments = json::parse(trim(body.substr(arguments_at, end_at - arguments_at)));
    if (!arguments || !arguments->is_object()) return std::nullopt;
    auto name = call_name(header);
    if (!name) return std::nullopt;
    calls.push_back({std::string(header), std::move(*name), std::move(*arguments)});
    at = end_at + kCallEnd.size();
  }
  // A section with nothing but white space between its markers is kept as text.
  if (calls.empty()) return std::nullopt;
  return calls;
}

// Advances the same counter that renumber::assign is given for the other blocks, so a number taken
// here is not handed out again.
std::uint64_t take_index(KimiStreamState& state) {
  return state.next_index++;
}

// Whether held-back text may still turn out to be one section: white space aside, it is empty,
// a beginning of the opening marker, or starts with the whole marker.
bool may_be_section(std::string_view held) {
  // The test runs both ways because the text may be shorter or longer than the marker: "<|tool_"
  // begins the marker, a longer text must begin with it, and "<|tool_x" does neither. Empty text
  // passes, as every string starts with it.
  const std::string_view text = trim(held);
  return kSectionBegin.starts_with(text) || text.starts_with(kSectionBegin);
}

// Passes the held-back text of upstream block `index` on as the beginning of a text block whose
// later deltas and stop go out as they come.
void release(KimiStreamState& state, std::uint64_t index, std::string text,
             std::vector<BridgeStreamEvent>& out) {
  const std::uint64_t output = take_index(state);
  // Later deltas and the stop of this block look their output number up here, so the entry must
  // exist before the next event is handled.
  state.remap.insert_or_assign(index, output);
  state.released.insert(index);
  out.emplace_back(ContentBlockStart{output, TextBlock{}});
  out.emplace_back(TextDelta{output, std::move(text)});
}

// Stops the released blocks the upstream left open.
void close_released(KimiStreamState& state, std::vector<BridgeStreamEvent>& out) {
  // Emptying the set in the same step keeps a Done that follows a Finish from stopping these
  // blocks twice.
  for (std::uint64_t index : std::exchange(state.released, {})) {
    out.emplace_back(ContentBlockStop{renumber::mapped(state.remap, index), std::nullopt});
  }
}

}  // namespace

void rewrite_request(Json& body) {
  if (!body.is_object()) return;
  if (Json* model = json::find_member(body, "model"); model != nullptr && model->is_string()) {
    // The reference points into *model, so it must not be read after the assignment below.
    const auto& name = model->get_ref<const std::string&>();
    if (name == "k2p5" || name == "kimi-code") *model = "kimi-for-coding";
  }
  // Applies to any object body, whether or not its model was renamed.
  compat::set_thinking_type(body, "disabled");
}

void parse_tool_call_section(KimiStreamState& state, std::string_view text,
                             std::optional<ContentBlock> closing,
                             std::vector<BridgeStreamEvent>& out) {
  // One text block can become several tool-call blocks here, each with its own number. The
  // upstream closing block is then dropped, since it describes text that is not sent.
  if (auto calls = section_calls(text)) {
    state.saw_tool_calls = true;
    for (auto& call : *calls) {
      neutral::stream::push_block_events(
          out, take_index(state),
          ToolCallBlock{std::move(call.id), std::move(call.name), std::move(call.arguments), {}});
    }
    return;
  }
  const std::uint64_t index = take_index(state);
  // The whole text is known by now, so the start block carries it already, unlike in release,
  // which starts with an empty block.
  out.emplace_back(ContentBlockStart{index, TextBlock{std::string(text)}});
  if (!text.empty()) out.emplace_back(TextDelta{index, std::string(text)});
  out.emplace_back(ContentBlockStop{
      index, closing ? std::move(*closing) : ContentBlock{TextBlock{std::string(text)}}});
}

void flush_buffers(KimiStreamState& state, std::vector<BridgeStreamEvent>& out) {
  // Taking the map out first leaves the state empty, so a second flush finds nothing to emit
  // again.
  auto buffers = std::exchange(state.buffers, {});
  for (auto& [index, text] : buffers) parse_tool_call_section(state, text, std::nullopt, out);
}

void rewrite_stream_events(KimiStreamState& state, std::vector<BridgeStreamEvent>& events) {
  std::vector<BridgeStreamEvent> out;
  out.reserve(events.size() + 2);
  for (auto& event : events) {
    if (auto* start = std::get_if<ContentBlockStart>(&event)) {
      if (std::holds_alternative<TextBlock>(start->block)) {
        // The start emits nothing and takes no number yet; text carried in the start block is not
        // kept. Dropping an old release mark lets the index be used for a new block.
        state.released.erase(start->index);
        state.buffers.insert_or_assign(start->index, std::string());
        continue;
      }
      start->index = renumber::assign(state.remap, state.next_index, start->index);
    } else if (auto* delta = std::get_if<TextDelta>(&event)) {
      if (auto buffer = state.buffers.find(delta->index); buffer != state.buffers.end()) {
        buffer->second += delta->text;
        if (!may_be_section(buffer->second)) {
          // The buffer is erased before the release, so that later deltas and the stop for this
          // index miss it and take the renumbering path.
          std::string text = std::move(buffer->second);
          state.buffers.erase(buffer);
          release(state, delta->index, std::move(text), out);
        }
        continue;
      }
      delta->index = renumber::mapped(state.remap, delta->index);
    } else if (auto* reasoning = std::get_if<ReasoningDelta>(&event)) {
      reasoning->index = renumber::mapped(state.remap, reasoning->index);
    } else if (auto* stop = std::get_if<ContentBlockStop>(&event)) {
      if (auto buffer = state.buffers.find(stop->index); buffer != state.buffers.end()) {
        std::string text = std::move(buffer->second);
        state.buffers.erase(buffer);
        // Some blocks bring their text only in the stop event. It is used just when no delta text
        // was collected, so text is not taken twice.
        if (text.empty() && stop->block) {
          if (const auto* block = std::get_if<TextBlock>(&*stop->block)) text = block->text;
        }
        parse_tool_call_section(state, text, std::move(stop->block), out);
        continue;
      }
      // The stop goes out here, so the block must leave the set or the next Finish would stop it
      // again.
      state.released.erase(stop->index);
      stop->index = renumber::mapped(state.remap, stop->index);
    } else if (auto* finish = std::get_if<Finish>(&event)) {
      // Open blocks are stopped and held text is emitted ahead of the Finish itself. The flush
      // must also precede the test of saw_tool_calls, because it may be what finds the calls.
      close_released(state, out);
      flush_buffers(state, out);
      if (state.saw_tool_calls) finish->reason = FinishReason::ToolCall;
      // Cleared so that a further Finish without new calls keeps its own reason.
      state.saw_tool_calls = false;
    } else if (std::holds_alternative<Done>(event)) {
      close_released(state, out);
      flush_buffers(state, out);
      state.saw_tool_calls = false;
    }
    // Events with no branch above, such as tool-call deltas, reach this point unchanged.
    out.push_back(std::move(event));
  }
  events = std::move(out);
}

}  // namespace qb::api_bridge::providers::kimi
