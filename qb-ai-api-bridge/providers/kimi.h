#pragma once

// Kimi's provider rules: the request rewrite for its Anthropic endpoint, and the stream fix-up
// that turns tool calls written as marked-up text into tool-call blocks.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/renumber.h"

namespace qb::api_bridge::providers::kimi {

// In an object body: the models "k2p5" and "kimi-code" become "kimi-for-coding" in place, and
// "thinking" becomes {"type": "disabled"} (in place, or added last).
void rewrite_request(json::Json& body);

// The memory of the stream fix-up for one bridged call. Output blocks are numbered afresh in
// the order they are emitted: a held-back text block takes its number when it is finished, and
// every other upstream block keeps the number it was given at its start.
struct KimiStreamState {
  std::map<std::uint64_t, std::string> buffers;  // held-back text blocks by upstream index
  std::set<std::uint64_t> released;  // text blocks passed on as they stream, not yet stopped
  bool saw_tool_calls = false;       // until the next Finish or Done
  renumber::Remap remap;             // upstream index -> output index
  std::uint64_t next_index = 0;
};

// Holds a text block back while its text may still be one tool-call section and passes it on as
// tool-call blocks when, at its stop (or at Finish or Done), the whole text is one; text that
// can no longer be a section (something other than the section's opening marker begins it) is
// released at once and the rest of its block streams through. A Finish after calls reports
// tool_call.
void rewrite_stream_events(KimiStreamState& state, std::vector<neutral::BridgeStreamEvent>& events);

// Appends the events of one finished text block: its calls when `text` is one well-formed
// section, else the text itself ending with `closing` (or a text block holding the text).
void parse_tool_call_section(KimiStreamState& state, std::string_view text,
                             std::optional<neutral::ContentBlock> closing,
                             std::vector<neutral::BridgeStreamEvent>& out);

// Finishes every held-back text in ascending upstream index order.
void flush_buffers(KimiStreamState& state, std::vector<neutral::BridgeStreamEvent>& out);

}  // namespace qb::api_bridge::providers::kimi
