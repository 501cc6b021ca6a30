#pragma once

// The bookkeeping of Gemini streams in the per-stream state: the open text and reasoning blocks
// of the decoder (Gemini chunks carry no block boundaries), and the tool calls the encoder
// collects until it can write each as one whole functionCall part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::gemini_generate_content::stream {

inline constexpr std::string_view kTextIndex = "gemini.stream.textIndex";
inline constexpr std::string_view kReasoningIndex = "gemini.stream.reasoningIndex";
inline constexpr std::string_view kNextContentIndex = "gemini.stream.nextContentIndex";
inline constexpr std::string_view kContentDone = "gemini.stream.contentDone:";
inline constexpr std::string_view kPendingToolOrder = "gemini.pendingToolOrder";
inline constexpr std::string_view kToolName = "gemini.toolName:";
inline constexpr std::string_view kToolSignature = "gemini.toolSignature:";
inline constexpr std::string_view kToolArgs = "gemini.toolArgs:";
// The id that stands for a call that has none.
inline constexpr std::string_view kUnnamedCallId = "function_call";

// The next free content index of the stream (counted under kNextContentIndex).
std::uint64_t next_content_index(neutral::StreamState& state);

// The index of the open block under `key` (kTextIndex or kReasoningIndex), opening one at the
// next free index when none is open.
std::uint64_t content_index_for(neutral::StreamState& state, std::string_view key);

// Closes the block under `key`: a ContentBlockStop without a block, once per index.
void close_content(neutral::StreamState& state, std::string_view key,
                   std::vector<neutral::BridgeStreamEvent>& events);

// Closes the open text and reasoning blocks, lower index first.
void close_text_and_reasoning(neutral::StreamState& state,
                              std::vector<neutral::BridgeStreamEvent>& events);

// Records a call whose arguments are being collected: its id (kUnnamedCallId for an empty one)
// once in first-seen order, its name when not empty, and the thought signature its block
// carries in `extensions` (the call is sent back with it).
void remember_pending_tool_call(neutral::StreamState& state, std::string_view id,
                                std::string_view name,
                                const neutral::Extensions* extensions = nullptr);

// Appends an arguments fragment to the text collected for the call `id`.
void state_text(neutral::StreamState& state, std::string_view id, std::string_view fragment);

// The functionCall parts of every collected call, in first-seen order, each with its stored
// signature (else the skip text), and forgets them. A call
// without a stored name is named by its id; blank arguments give {}, a JSON object is taken as
// it is, any other text is wrapped as {"value": text} (Gemini takes only objects as "args").
std::vector<json::Json> flush_pending_tool_calls(neutral::StreamState& state);

// The functionCall part of the one collected call `id` (kUnnamedCallId for an empty one), as
// flush_pending_tool_calls writes it, and forgets that call; nothing when it was not collected.
std::optional<json::Json> flush_pending_tool_call(neutral::StreamState& state, std::string_view id);

}  // namespace qb::api_bridge::gemini_generate_content::stream
