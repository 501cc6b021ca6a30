#include "qb-ai-api-bridge/anthropic_messages/stream.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::anthropic_messages::stream {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::deserialize_finish_reason;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::StreamState;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;
using neutral::stream::Key;

// Client block indexes ever opened, ascending.
constexpr std::string_view kBlockIndexes = "anthropicContentBlockIndexes";
constexpr std::string_view kBlockClosed = "anthropicContentBlockClosed:";
// The client block index of a neutral block index: the client's indexes are the encoder's own.
constexpr std::string_view kClientIndex = "anthropicBlockIndex:";
constexpr std::string_view kToolIds = "anthropicToolIds";
constexpr std::string_view kToolIndex = "anthropicToolIndex:";
constexpr std::string_view kToolIdForIndex = "anthropicToolIdForIndex:";
constexpr std::string_view kToolName = "anthropicToolName:";
constexpr std::string_view kToolStarted = "anthropicToolStarted:";
constexpr std::string_view kToolClosed = "anthropicToolClosed:";
constexpr std::string_view kPendingFinishReason = "anthropicPendingFinishReason";
constexpr std::string_view kPendingUsage = "anthropicPendingUsage";
constexpr std::string_view kMessageDeltaSent = "anthropicMessageDeltaSent";
// The text a block start carried, held as the delta that sends it: a block start goes out empty
// and its text follows as a delta unless deltas of the block carry it.
constexpr std::string_view kStartText = "anthropicStartText:";
// The signature a thinking block's start carried, so that its stop does not send it again.
constexpr std::string_view kStartSignature = "anthropicStartSignature:";
// The call whose block is open, how far the arguments each started call received are from one
// whole JSON value, and the calls held back (in order, with their arguments so far) while another
// call's arguments are incomplete.
constexpr std::string_view kOpenTool = "anthropicOpenTool";
constexpr std::string_view kToolScan = "anthropicToolScan:";
constexpr std::string_view kHeldTools = "anthropicHeldTools";
constexpr std::string_view kHeldArguments = "anthropicHeldArguments:";

Json usage_json(const Usage& usage) {
  Json out = json::object_with_room(2);
  out["input_tokens"] = usage.input_tokens.value_or(0);
  out["output_tokens"] = usage.output_tokens.value_or(0);
  return out;
}

// With room for the two or three members every frame adds after its type.
Json frame_data(std::string_view type) {
  Json out = json::object_with_room(4);
  out["type"] = type;
  return out;
}

class Encoder {
 public:
  Encoder(StreamState& state, std::vector<BridgeSseEvent>& out) : state_(state), out_(out) {}

  void encode(const BridgeStreamEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

 private:
  void on(const ResponseStart& e) {
    Json message = json::object_with_room(8);
    message["id"] = e.id ? Json(*e.id) : Json(nullptr);
    message["type"] = "message";
    message["model"] = e.model ? Json(*e.model) : Json(nullptr);
    message["role"] = "assistant";
    message["content"] = Json::array();
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["usage"] = usage_json({});
    Json data = frame_data("message_start");
    data["message"] = std::move(message);
    emit(std::move(data));
  }

  void on(const MessageStart&) {}

  void on(const ContentBlockStart& e) {
    if (const auto* call = std::get_if<ToolCallBlock>(&e.block)) {
      // A call whose block its deltas already opened keeps that block.
      if (state_.marked(Key(kToolStarted, call->id))) {
        std::uint64_t index = tool_block_index(call->id);
        state_.insert(Key(kClientIndex, e.index), index);
        return;
      }
      std::uint64_t index = open_index(e.index);
      remember_tool_id(call->id);
      record_tool_index(call->id, index);
      state_.insert(Key(kToolName, call->id), call->name);
      state_.insert(Key(kToolStarted, call->id), true);
      state_.insert(kOpenTool, call->id);
      emit_tool_start(index, call->id, call->name);
      return;
    }
    std::uint64_t index = open_index(e.index);
    // The kind has no refusal block: a refusal reads as text.
    if (auto refusal = neutral::stream::refusal_text(e.block)) {
      const ContentBlock text = TextBlock{std::string(*refusal)};
      emit_block_start(index, text);
      hold_start_text(index, text);
      return;
    }
    emit_block_start(index, e.block);
    hold_start_text(index, e.block);
    if (const auto* reasoning = std::get_if<ReasoningBlock>(&e.block);
        reasoning != nullptr && reasoning->encrypted) {
      state_.insert(Key(kStartSignature, index), *reasoning->encrypted);
    }
  }

  void on(const TextDelta& e) {
    emit_delta(open_block_for_delta(e.index, TextBlock{}), "text_delta", "text", e.text);
  }

  void on(const ReasoningDelta& e) {
    emit_delta(open_block_for_delta(e.index, ReasoningBlock{}), "thinking_delta", "thinking",
               e.text);
  }

  // Only one block is open at a time, yet upstreams may interleave the argument pieces of
  // parallel calls: a call that starts while the open call's arguments are not yet a whole JSON
  // value is held back (never sent to a block that was already stopped) until that call is
  // complete, stopped, or the answer ends.
  void on(const ToolCallDelta& e) {
    if (!state_.marked(Key(kToolStarted, e.id)) && (is_held(e.id) || open_tool_incomplete(e.id))) {
      hold(e);
      return;
    }
    send_tool_delta(e.id, e.name, e.arguments);
    release_held(false);
  }

  void send_tool_delta(const std::string& id, const std::optional<std::string>& name,
                       const std::string& arguments) {
    std::uint64_t index = ensure_tool_block(id, name);
    if (arguments.empty()) return;
    scan_arguments(id, arguments);
    emit_delta(index, "input_json_delta", "partial_json", arguments);
  }

  bool is_held(const std::string& id) const {
    const Json* held = state_.get(kHeldTools);
    return held != nullptr && held->is_array() &&
           std::ranges::any_of(*held, [&](const Json& v) { return v.is_string() && v == id; });
  }

  // Another call's block is open and what it received is not yet one whole JSON value.
  bool open_tool_incomplete(const std::string& id) {
    const Json* open = state_.get(kOpenTool);
    if (open == nullptr || !open->is_string() || open->get_ref<const std::string&>() == id) {
      return false;
    }
    ArgumentScan scan = read_scan(open->get_ref<const std::string&>());
    return !scan.started || scan.depth != 0 || scan.in_string;
  }

  // How far a call's arguments are from one whole JSON value, followed piece by piece so that
  // each byte is looked at once.
  struct ArgumentScan {
    std::int64_t depth = 0;
    bool in_string = false;
    bool escaped = false;  // after a backslash inside a string
    bool started = false;  // a value began
  };

  // The scan stored for `id`; a stored value of another shape counts as none.
  ArgumentScan read_scan(const std::string& id) {
    ArgumentScan out;
    const Json* scan = state_.get(Key(kToolScan, id));
    if (scan == nullptr || !scan->is_array() || scan->size() != 4 ||
        !(*scan)[0].is_number_integer() || !(*scan)[1].is_boolean() || !(*scan)[2].is_boolean() ||
        !(*scan)[3].is_boolean()) {
      return out;
    }
    out.depth = (*scan)[0].get<std::int64_t>();
    out.in_string = (*scan)[1].get<bool>();
    out.escaped = (*scan)[2].get<bool>();
    out.started = (*scan)[3].get<bool>();
    return out;
  }

  void scan_arguments(const std::string& id, std::string_view piece) {
    ArgumentScan scan = read_scan(id);
    for (char c : piece) {
      if (scan.in_string) {
        if (scan.escaped) {
          scan.escaped = false;
        } else if (c == '\\') {
          scan.escaped = true;
        } else if (c == '"') {
          scan.in_string = false;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      scan.started = true;
      if (c == '"') {
        scan.in_string = true;
      } else if (c == '{' || c == '[') {
        ++scan.depth;
      } else if (c == '}' || c == ']') {
        --scan.depth;
      }
    }
    state_.insert(Key(kToolScan, id),
                  Json::array({scan.depth, scan.in_string, scan.escaped, scan.started}));
  }

  void hold(const ToolCallDelta& e) {
    if (e.name && !e.name->empty()) state_.insert(Key(kToolName, e.id), *e.name);
    state_.add_to_list(kHeldTools, e.id);
    state_.append_text(Key(kHeldArguments, e.id), e.arguments);
  }

  // Sends the held calls in order while nothing open waits for more (all of them with `all`).
  void release_held(bool all) {
    while (true) {
      Json* held = state_.get(kHeldTools);
      if (held == nullptr || !held->is_array() || held->empty()) return;
      std::string id = held->front().is_string() ? held->front().get<std::string>() : "";
      if (!all && open_tool_incomplete(id)) return;
      held->erase(held->begin());
      std::string arguments;
      if (auto stored = state_.remove(Key(kHeldArguments, id)); stored && stored->is_string()) {
        arguments = stored->get<std::string>();
      }
      send_tool_delta(id, std::nullopt, arguments);
    }
  }

  void on(const ContentBlockStop& e) {
    std::optional<std::uint64_t> index = state_.index(Key(kClientIndex, e.index));
    if (!index && e.block) {
      // A tool call opened by its deltas alone is found by its id.
      if (const auto* call = std::get_if<ToolCallBlock>(&*e.block);
          call != nullptr && state_.marked(Key(kToolStarted, call->id))) {
        index = tool_block_index(call->id);
      }
    }
    if (index && e.block) send_signature(*index, *e.block);
    if (index) close_block(*index);
    release_held(false);
  }

  // A thinking block's signature comes last, before its stop, unless its start carried it.
  void send_signature(std::uint64_t index, const ContentBlock& block) {
    const auto* reasoning = std::get_if<ReasoningBlock>(&block);
    if (reasoning == nullptr || !reasoning->encrypted || reasoning->encrypted->empty() ||
        state_.marked(Key(kBlockClosed, index))) {
      return;
    }
    auto started = state_.remove(Key(kStartSignature, index));
    if (started && *started == *reasoning->encrypted) return;
    if (auto held = state_.remove(Key(kStartText, index)); held && held->is_object()) {
      emit_delta_frame(index, std::move(*held));
    }
    Json delta = frame_data("signature_delta");
    delta["signature"] = *reasoning->encrypted;
    emit_delta_frame(index, std::move(delta));
  }

  void on(const Finish& e) {
    release_held(true);
    if (e.reason) state_.insert(kPendingFinishReason, serialize(*e.reason));
    if (e.usage) state_.insert(kPendingUsage, usage_json(*e.usage));
  }

  void on(const Done& e) {
    release_held(true);
    close_other_blocks(std::nullopt);
    close_open_tools();
    if (!state_.marked(kMessageDeltaSent)) {
      Json delta = json::object_with_room(2);
      delta["stop_reason"] =
          stop_reason_for(effective_finish_reason(pending_finish_reason(state_)));
      delta["stop_sequence"] = nullptr;
      Json data = frame_data("message_delta");
      data["delta"] = std::move(delta);
      data["usage"] = final_usage(e.usage);
      emit(std::move(data));
      state_.insert(kMessageDeltaSent, true);
    }
    emit(frame_data("message_stop"));
  }

  void on(const Error& e) {
    Json error = json::object_with_room(2);
    error["message"] = e.message;
    error["raw"] = e.raw ? *e.raw : Json(nullptr);
    Json data = frame_data("error");
    data["error"] = std::move(error);
    emit(std::move(data));
  }

  void on(const Raw& e) { out_.push_back({std::nullopt, e.value}); }

  // ---- blocks

  // A fresh client index for the block starting at the neutral `neutral_index`, after closing
  // the block that is open.
  std::uint64_t open_index(std::uint64_t neutral_index) {
    close_other_blocks(std::nullopt);
    std::uint64_t index = neutral::stream::next_output_index(state_);
    state_.insert(Key(kClientIndex, neutral_index), index);
    mark_block_open(index);
    return index;
  }

  // The open client block of a delta, opened with `placeholder` when the client has none.
  std::uint64_t open_block_for_delta(std::uint64_t neutral_index, ContentBlock placeholder) {
    if (auto index = state_.index(Key(kClientIndex, neutral_index));
        index && !state_.marked(Key(kBlockClosed, *index))) {
      return *index;
    }
    std::uint64_t index = open_index(neutral_index);
    emit_block_start(index, placeholder);
    return index;
  }

  std::uint64_t ensure_tool_block(const std::string& id, const std::optional<std::string>& name) {
    std::uint64_t index = tool_block_index(id);
    if (name && !name->empty()) state_.insert(Key(kToolName, id), *name);
    remember_tool_id(id);
    if (!state_.mark_once(Key(kToolStarted, id))) return index;
    close_other_blocks(index);
    mark_block_open(index);
    state_.insert(kOpenTool, id);
    const Json* stored = state_.get(Key(kToolName, id));
    bool named =
        stored != nullptr && stored->is_string() && !stored->get_ref<const std::string&>().empty();
    emit_tool_start(index, id, named ? stored->get<std::string>() : std::string("function"));
    return index;
  }

  std::uint64_t tool_block_index(const std::string& id) {
    if (auto index = state_.index(Key(kToolIndex, id))) return *index;
    std::uint64_t index = neutral::stream::next_output_index(state_);
    record_tool_index(id, index);
    return index;
  }

  void record_tool_index(const std::string& id, std::uint64_t index) {
    state_.insert(Key(kToolIndex, id), index);
    state_.insert(Key(kToolIdForIndex, index), id);
  }

  void remember_tool_id(const std::string& id) { state_.add_to_list(kToolIds, id); }

  std::vector<std::uint64_t> opened_indexes() const {
    std::vector<std::uint64_t> out;
    if (const Json* stored = state_.get(kBlockIndexes); stored != nullptr && stored->is_array()) {
      for (const auto& v : *stored) {
        if (auto index = wire::non_negative_integer(v)) out.push_back(*index);
      }
    }
    std::ranges::sort(out);
    auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
  }

  void mark_block_open(std::uint64_t index) {
    std::vector<std::uint64_t> indexes = opened_indexes();
    auto at = std::ranges::lower_bound(indexes, index);
    if (at != indexes.end() && *at == index) return;
    indexes.insert(at, index);
    state_.insert(kBlockIndexes, Json(indexes));
  }

  // A start's text waits for the block's stop; the block's own deltas make it moot.
  void hold_start_text(std::uint64_t index, const ContentBlock& block) {
    Json delta;
    if (const auto* text = std::get_if<TextBlock>(&block); text && !text->text.empty()) {
      delta = frame_data("text_delta");
      delta["text"] = text->text;
    } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block);
               reasoning && reasoning->text && !reasoning->text->empty()) {
      delta = frame_data("thinking_delta");
      delta["thinking"] = *reasoning->text;
    } else {
      return;
    }
    state_.insert(Key(kStartText, index), std::move(delta));
  }

  // Stops the client block once, after the text its start held when no delta carried it; false
  // when it was stopped before.
  bool close_block(std::uint64_t index) {
    if (!state_.mark_once(Key(kBlockClosed, index))) return false;
    if (auto held = state_.remove(Key(kStartText, index)); held && held->is_object()) {
      emit_delta_frame(index, std::move(*held));
    }
    if (const Json* id = state_.get(Key(kToolIdForIndex, index));
        id != nullptr && id->is_string()) {
      state_.insert(Key(kToolClosed, id->get_ref<const std::string&>()), true);
      if (const Json* open = state_.get(kOpenTool); open != nullptr && *open == *id) {
        state_.remove(kOpenTool);
      }
    }
    Json data = frame_data("content_block_stop");
    data["index"] = index;
    emit(std::move(data));
    return true;
  }

  void close_other_blocks(std::optional<std::uint64_t> keep) {
    for (std::uint64_t index : opened_indexes()) {
      if (index != keep) close_block(index);
    }
  }

  // Tool calls whose block started but was not stopped with the other blocks.
  void close_open_tools() {
    const Json* stored = state_.get(kToolIds);
    if (stored == nullptr || !stored->is_array()) return;
    for (const auto& id : *stored) {
      if (!id.is_string()) continue;
      const auto& text = id.get_ref<const std::string&>();
      if (!state_.marked(Key(kToolStarted, text))) continue;
      if (auto index = state_.index(Key(kToolIndex, text))) close_block(*index);
    }
  }

  FinishReason effective_finish_reason(std::optional<FinishReason> reason) const {
    if (reason) return *reason;
    const Json* ids = state_.get(kToolIds);
    bool any_tool = ids != nullptr && ids->is_array() &&
                    std::ranges::any_of(*ids, [](const Json& v) { return v.is_string(); });
    return any_tool ? FinishReason::ToolCall : FinishReason::Stop;
  }

  Json final_usage(const std::optional<Usage>& usage) const {
    if (usage) return usage_json(*usage);
    if (const Json* stored = state_.get(kPendingUsage); stored != nullptr && stored->is_object()) {
      return *stored;
    }
    return usage_json({});
  }

  // ---- frames

  void emit(Json data) { out_.push_back({std::nullopt, std::move(data)}); }

  // The block as it starts: a text or thinking block without its text (see kStartText).
  void emit_block_start(std::uint64_t index, const ContentBlock& block) {
    Json rendered = content_block_json(block);
    if (std::holds_alternative<TextBlock>(block)) json::set_member(rendered, "text", "");
    if (std::holds_alternative<ReasoningBlock>(block) && rendered.contains("thinking")) {
      json::set_member(rendered, "thinking", "");
    }
    // A thinking block always starts with its text, empty until the deltas come.
    if (std::holds_alternative<ReasoningBlock>(block) && !rendered.contains("thinking")) {
      Json with_text = frame_data("thinking");
      with_text["thinking"] = "";
      for (auto& [name, value] : rendered.items()) json::set_member(with_text, name, value);
      rendered = std::move(with_text);
    }
    Json data = frame_data("content_block_start");
    data["index"] = index;
    data["content_block"] = std::move(rendered);
    emit(std::move(data));
  }

  void emit_tool_start(std::uint64_t index, const std::string& id, const std::string& name) {
    Json block = frame_data("tool_use");
    block["id"] = id;
    block["name"] = name;
    block["input"] = Json::object();
    Json data = frame_data("content_block_start");
    data["index"] = index;
    data["content_block"] = std::move(block);
    emit(std::move(data));
  }

  // {"type": "content_block_delta", "index", "delta": {"type": type, member: text}}
  void emit_delta(std::uint64_t index, std::string_view type, std::string_view member,
                  const std::string& text) {
    Json delta = frame_data(type);
    delta[std::string(member)] = text;
    if (type != "input_json_delta") state_.remove(Key(kStartText, index));
    emit_delta_frame(index, std::move(delta));
  }

  void emit_delta_frame(std::uint64_t index, Json delta) {
    Json data = frame_data("content_block_delta");
    data["index"] = index;
    data["delta"] = std::move(delta);
    emit(std::move(data));
  }

  // ---- state keys

  StreamState& state_;
  std::vector<BridgeSseEvent>& out_;
};

}  // namespace

std::optional<FinishReason> pending_finish_reason(const StreamState& state) {
  const Json* stored = state.get(kPendingFinishReason);
  if (stored == nullptr) return std::nullopt;
  auto reason = deserialize_finish_reason(*stored);
  return reason ? std::optional(*reason) : std::nullopt;
}

Json stop_reason_for(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "end_turn";
    case FinishReason::Length:
      return "max_tokens";
    case FinishReason::ToolCall:
      return "tool_use";
    case FinishReason::ContentFilter:
      return "content_filter";
    case FinishReason::Error:
      return "error";
    case FinishReason::Unknown:
      break;
  }
  return nullptr;
}

std::expected<std::vector<BridgeSseEvent>, BridgeError> encode_events(
    std::span<const BridgeStreamEvent> events, StreamState& state) {
  std::vector<BridgeSseEvent> out;
  out.reserve(events.size() + 2);
  Encoder encoder(state, out);
  for (const auto& event : events) encoder.encode(event);
  return out;
}

}  // namespace qb::api_bridge::anthropic_messages::stream
