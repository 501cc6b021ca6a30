/*
 * Translates Anthropic Messages bodies into the neutral BridgeRequest and back. Decoding first
 * fills the result straight from the JSON and, when that pass gives up, starts again from the
 * unchanged body through the typed request record. Encoding walks the neutral items once and
 * gathers assistant blocks, tool uses and tool results in an EncodeState; an item of the other
 * side flushes what is gathered, so the flush calls decide where one message ends and the next
 * begins. What is still gathered after the last item must be flushed before the messages are put
 * into the body.
 */
#include "qb-ai-api-bridge/anthropic_messages_request.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/trim.h"
#include "qb-ai-api-bridge/anthropic_messages_blocks.h"
#include "qb-ai-api-bridge/anthropic_messages_tools.h"
#include "qb-ai-api-bridge/request_members.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::anthropic_messages::request {

namespace {

// Smallest budget encode_thinking asks for; an output limit at or below it yields no thinking at
// all.
constexpr std::uint64_t kMinThinkingBudget = 1024;
// Serves twice in encode_thinking: as the limit when the request has none, and as the point where
// the cap changes from limit - 1 to half the limit.
constexpr std::uint64_t kDefaultOutputLimit = 4096;

BridgeError conversion_failed(std::string detail) {
  return BridgeError(BridgeError::Kind::ConversionFailed, std::move(detail));
}

// Splits a message's blocks at its tool calls and results: the blocks between them become
// messages of the same role.
void append_message_items(std::vector<BridgeMessage>& out, Role role,
                          std::vector<ContentBlock> blocks) {
  // Holds the run of ordinary blocks since the last call or result. Text, call, text thus gives
  // three items in that order: message, call, message.
  std::vector<ContentBlock> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    MessageItem message;
    message.role = role;
    // The exchange leaves `pending` empty and usable for the next run.
    message.content = std::exchange(pending, {});
    out.emplace_back(std::move(message));
  };
  for (auto& block : blocks) {
    if (auto* call = std::get_if<ToolCallBlock>(&block)) {
      flush();
      out.emplace_back(ToolCallItem{std::move(call->id), std::move(call->name),
                                    std::move(call->arguments), std::move(call->extensions)});
    } else if (auto* result = std::get_if<ToolResultBlock>(&block)) {
      flush();
      ToolResultItem item;
      item.tool_call_id = std::move(result->tool_call_id);
      item.content = std::move(result->content);
      item.extensions = std::move(result->extensions);
      item.is_error = result->is_error;
      out.emplace_back(std::move(item));
    } else {
      pending.push_back(std::move(block));
    }
  }
  // Writes the run after the last call or result, or the whole message when it has neither.
  flush();
}

// A message counts unless every block is a blank text or a reasoning block with nothing in it.
bool carries_content(const std::vector<ContentBlock>& content) {
  // An empty list has no block that counts, so a message without blocks carries nothing either.
  return std::ranges::any_of(content, [](const ContentBlock& block) {
    if (const auto* text = std::get_if<TextBlock>(&block)) return !text::is_blank(text->text);
    if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
      return !text::is_blank(reasoning->text) || !text::is_blank(reasoning->encrypted);
    }
    return true;
  });
}

std::vector<AnthropicContentBlock> convert_blocks(const std::vector<ContentBlock>& blocks) {
  std::vector<AnthropicContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) out.push_back(neutral_to_content_block(block));
  return out;
}

// A lone text block is sent as its text, anything else as the array of blocks.
AnthropicContent message_content(const std::vector<ContentBlock>& blocks) {
  if (const TextBlock* text = lone_text(blocks)) return text->text;
  return convert_blocks(blocks);
}

// JSON has no number for NaN or infinity, so these are written as an explicit null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// The budget wished for, before encode_thinking caps it: "high" asks for 4096, but with an output
// limit of 6000 only 3000 is sent. An unknown word gives none, and then no thinking is written.
std::optional<std::uint64_t> budget_for_effort(std::string_view effort) {
  if (effort == "low" || effort == "minimal") return 1024;
  if (effort == "medium" || effort == "enabled" || effort == "adaptive") return 2048;
  if (effort == "high") return 4096;
  if (effort == "xhigh") return 8192;
  return std::nullopt;
}

std::expected<void, BridgeError> encode_message(EncodeState& state, const MessageItem& message) {
  // Returns before any flush, so an empty message does not split a turn: tool results on both
  // sides of it still go up in one user message.
  if (!carries_content(message.content)) return {};
  switch (message.role) {
    case Role::Assistant: {
      // Only the tool results are flushed, not the assistant turn, so consecutive assistant
      // messages grow into one.
      if (auto flushed = flush_tool_results(state); !flushed) return flushed;
      for (auto& block : convert_blocks(message.content)) {
        // Tool uses are kept apart because flush_assistant_turn writes them after all other blocks
        // of the turn. Text, call, text therefore goes up as text, text, call.
        auto& turn = block.type == "tool_use" ? state.assistant_tool_uses : state.assistant_blocks;
        turn.push_back(std::move(block));
      }
      return {};
    }
    case Role::Developer:
    case Role::System:
      // System and developer words leave the conversation wherever they stand and join the
      // top-level system text, after the request's own system blocks. Nothing is flushed, so they
      // do not end the turn around them.
      state.system_blocks.insert(state.system_blocks.end(), message.content.begin(),
                                 message.content.end());
      return {};
    case Role::User: {
      // The assistant's words must be written before the user's answer to them. When this writes
      // something, no tool results are pending, since the two are not held together.
      if (auto flushed = flush_assistant_turn(state); !flushed) return flushed;
      if (!state.pending_tool_results.empty()) {
        // The tool results and the user's words go up as one user message.
        for (auto& block : convert_blocks(message.content)) {
          state.pending_tool_results.push_back(std::move(block));
        }
        // Flushing at once closes the joined message, so a following user message becomes one of
        // its own.
        return flush_tool_results(state);
      }
      break;
    }
    case Role::Tool: {
      // With both sides flushed, a Tool message takes the common path below and is sent under the
      // role "user".
      if (auto flushed = flush_assistant_turn(state); !flushed) return flushed;
      if (auto flushed = flush_tool_results(state); !flushed) return flushed;
      break;
    }
  }
  auto written = message_json("user", message_content(message.content));
  if (!written) return std::unexpected(std::move(written.error()));
  state.out_messages.push_back(std::move(*written));
  return {};
}

std::expected<void, BridgeError> encode_item(EncodeState& state, const BridgeMessage& item) {
  if (const auto* message = std::get_if<MessageItem>(&item)) return encode_message(state, *message);
  if (const auto* call = std::get_if<ToolCallItem>(&item)) {
    // A call after tool results opens a new assistant turn, while calls in a row gather in the
    // same one.
    if (auto flushed = flush_tool_results(state); !flushed) return flushed;
    state.assistant_tool_uses.push_back(
        neutral_to_content_block(ToolCallBlock{call->id, call->name, call->arguments, {}}));
    return {};
  }
  if (const auto* result = std::get_if<ToolResultItem>(&item)) {
    // Puts the assistant message with the tool uses ahead of their results. Results in a row then
    // gather in one user message, as nothing flushes between them.
    if (auto flushed = flush_assistant_turn(state); !flushed) return flushed;
    ToolResultBlock block;
    block.tool_call_id = result->tool_call_id;
    block.content = result->content;
    block.is_error = result->is_error;
    state.pending_tool_results.push_back(neutral_to_content_block(block));
    return {};
  }
  if (const auto* reasoning = std::get_if<ReasoningItem>(&item)) {
    if (auto flushed = flush_tool_results(state); !flushed) return flushed;
    bool has_text = reasoning->text && !reasoning->text->empty();
    bool has_signature = reasoning->encrypted && !reasoning->encrypted->empty();
    // Either part alone is enough: a signature without text is still sent, and only an item with
    // neither is dropped.
    if (!has_text && !has_signature) return {};
    AnthropicContentBlock thinking;
    thinking.type = "thinking";
    thinking.thinking = reasoning->text;
    thinking.signature = reasoning->encrypted;
    // Joins the ordinary assistant blocks, so it stands ahead of the turn's tool uses whatever the
    // order of the items.
    state.assistant_blocks.push_back(std::move(thinking));
    return {};
  }
  // RawItem is the one alternative left here; std::get would throw if the variant gained another
  // kind without a branch above.
  const auto& raw = std::get<RawItem>(item);
  if (auto flushed = flush_assistant_turn(state); !flushed) return flushed;
  if (auto flushed = flush_tool_results(state); !flushed) return flushed;
  // The raw value takes the place of a whole message, which is why both sides are flushed before
  // it.
  state.out_messages.push_back(raw.value);
  return {};
}

}  // namespace

namespace {

// The hosted tools, the tool choice and the function tools of the body.
void read_tools(const Json& body, const Json* tool_choice, BridgeRequest& out) {
  const Json::array_t& tools = wire::list_member(body, "tools");
  for (const auto& tool : tools) {
    if (auto hosted = hosted_tool_from_json(tool)) out.hosted_tools.push_back(std::move(*hosted));
  }
  // Needs the complete hosted list, so the loop above must run first. The general reading of the
  // choice is tried only when no hosted tool matches it.
  out.tool_choice = hosted_tool_choice(tool_choice, out.hosted_tools);
  if (!out.tool_choice) out.tool_choice = decode_tool_choice(tool_choice);
  out.tools.reserve(tools.size());
  for (const auto& tool : tools) {
    if (auto function = function_tool_from_json(tool)) out.tools.push_back(std::move(*function));
  }
}

// The body read straight into `out`, without the request record: each member as the record's
// field reads it, the members of no field skipped (the decoder does not use them), the content
// of each message and the system by plain_content_to_blocks. False when a member is in a form
// the record reads otherwise or refuses; the caller then reads the record.
bool decode_plain(const Json& body, BridgeRequest& out) {
  // A false return can leave `out` partly filled, so the caller must throw it away rather than go
  // on with it.
  if (!body.is_object()) return false;
  wire::plain::Ctx ctx;
  // These point into `body` and are read after the loop, so the result does not depend on the
  // order of the members. A pointer left null means the member is absent.
  const Json* messages = nullptr;
  const Json* system = nullptr;
  const Json* tool_choice = nullptr;
  const Json* thinking = nullptr;
  for (const auto& [member_key, value] : body.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    bool ok = true;
    if (key == "max_tokens") {
      ok = wire::plain::read(ctx, value, out.max_output_tokens);
    } else if (key == "messages") {
      // The array check here is what lets get_ref below take the list without a test; a null
      // "messages" also fails it and goes to the record reader.
      ok = value.is_array();
      messages = &value;
    } else if (key == "system") {
      // An explicit null counts as an absent member, here and for "thinking".
      system = value.is_null() ? nullptr : &value;
    } else if (key == "thinking") {
      thinking = value.is_null() ? nullptr : &value;
    } else {
      ok = request_members::read_common(ctx, key, value, tool_choice, out);
    }
    if (!ok) return false;
  }
  read_tools(body, tool_choice, out);
  if (system != nullptr && !plain_content_to_blocks(ctx, *system, out.system)) return false;
  if (thinking != nullptr) out.reasoning = decode_thinking(*thinking);
  if (messages != nullptr) {
    const auto& list = messages->get_ref<const Json::array_t&>();
    // A message gives one item per block at the most.
    std::size_t items = 0;
    for (const Json& message : list) {
      const Json* content = json::find_member(message, "content");
      // Content that is not an array counts as one: a message with a string and one with three
      // blocks reserve four places.
      items += content != nullptr && content->is_array() ? content->size() : 1;
    }
    out.messages.reserve(items);
    std::vector<ContentBlock> blocks;
    for (const Json& message : list) {
      if (!message.is_object()) return false;
      const Json* role = json::find_member(message, "role");
      const Json* content = json::find_member(message, "content");
      if (role == nullptr || !role->is_string() || content == nullptr) return false;
      if (!plain_content_to_blocks(ctx, *content, blocks)) return false;
      // An unknown role is read as the user's, just as on the record path; the two must agree.
      append_message_items(out.messages,
                           parse_role(role->get_ref<const std::string&>()).value_or(Role::User),
                           std::move(blocks));
    }
  }
  // A read may succeed and still leave doubt in the context. One such doubt anywhere rejects the
  // whole result.
  return !ctx.unsure;
}

}  // namespace

std::expected<BridgeRequest, BridgeError> decode_request_by_record(Json body) {
  // The record reader refuses anything but an object.
  // Tool schemas are read once, straight from the body, rather than copied into the record.
  auto read = wire::read_without_list(
      body, "tools", [](const Json& b) { return AnthropicMessagesRequest::deserialize(b); });
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidRequest, read.error()));
  AnthropicMessagesRequest& request = *read;
  BridgeRequest out;
  // From here on `body` is moved from, so the tools are read out of raw_body.
  out.raw_body = std::move(body);
  read_tools(*out.raw_body, request.tool_choice ? &*request.tool_choice : nullptr, out);
  out.system = system_to_blocks(request.system);
  if (request.thinking) out.reasoning = decode_thinking(*request.thinking);
  out.model = std::move(request.model);
  out.max_output_tokens = request.max_tokens;
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  // The neutral request has a plain flag, so an absent "stream" means not streamed.
  out.stream = request.stream.value_or(false);
  out.source_api_type = ApiType::Anthropic;

  out.messages.reserve(request.messages.size());
  for (auto& message : request.messages) {
    Role role = parse_role(message.role).value_or(Role::User);
    append_message_items(out.messages, role, content_to_blocks(std::move(message.content)));
  }
  return out;
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  BridgeRequest out;
  // decode_plain only reads the body, so the fallback receives it whole, and the partly filled
  // `out` is dropped.
  if (!decode_plain(body, out)) return decode_request_by_record(std::move(body));
  out.source_api_type = ApiType::Anthropic;
  // Moved only after decode_plain has returned, because its pointers look into the body.
  out.raw_body = std::move(body);
  return out;
}

std::optional<Json> encode_thinking(const ReasoningSettings& reasoning,
                                    std::optional<std::uint64_t> max_output_tokens) {
  // Checked first, so an effort of "none" or "disabled" wins even over an explicit budget. An
  // absent effort equals neither.
  if (reasoning.effort == "disabled" || reasoning.effort == "none") return std::nullopt;
  std::uint64_t limit = max_output_tokens.value_or(kDefaultOutputLimit);

  // The first setting present decides: budget, effort, enabled flag, then the extension. An effort
  // that budget_for_effort does not know therefore ends with no thinking even if the enabled flag
  // is set.
  std::optional<std::uint64_t> wanted;
  if (reasoning.budget_tokens) {
    // Raises small budgets: 500 becomes 1024.
    wanted = std::max(*reasoning.budget_tokens, kMinThinkingBudget);
  } else if (reasoning.effort) {
    wanted = budget_for_effort(*reasoning.effort);
  } else if (reasoning.enabled == true) {
    wanted = 2048;
  } else if (auto it = reasoning.extensions.find("anthropicThinkingType");
             it != reasoning.extensions.end() &&
             (it->second == Json("enabled") || it->second == Json("adaptive"))) {
    wanted = 2048;
  }
  // The budget must be at least 1024 and below the limit, so 1025 is the smallest limit that
  // leaves room.
  if (!wanted || limit <= kMinThinkingBudget) return std::nullopt;

  // A small limit gives all but one token to thinking, a larger one half. Limit 2000 with effort
  // "high" sends min(4096, 1999) = 1999; limit 4096 caps at 2048. The cap never falls below 1024,
  // since limit 1025 still gives 1024.
  std::uint64_t cap = limit < kDefaultOutputLimit ? limit - 1 : limit / 2;
  Json out = json::object_with_room(2);
  out["type"] = "enabled";
  out["budget_tokens"] = std::min(*wanted, cap);
  return out;
}

Json encode_tool_choice(const ToolChoice& choice) {
  Json out = json::object_with_room(2);
  switch (choice.mode) {
    case ToolChoice::Mode::Auto:
      out["type"] = "auto";
      break;
    case ToolChoice::Mode::None:
      out["type"] = "none";
      break;
    case ToolChoice::Mode::Required:
      out["type"] = "any";
      break;
    case ToolChoice::Mode::Function:
      out["type"] = "tool";
      out["name"] = choice.name;
      break;
    case ToolChoice::Mode::Hosted:
      // Web search is the one hosted kind forced by name; for the others the choice is left to the
      // model.
      if (choice.hosted == HostedToolKind::WebSearch) {
        out["type"] = "tool";
        out["name"] = "web_search";
      } else {
        out["type"] = "auto";
      }
      break;
  }
  return out;
}

std::expected<Json, BridgeError> message_json(std::string_view role, AnthropicContent content) {
  Json out = json::object_with_room(2);
  out["role"] = role;
  // An exception from writing the content becomes a ConversionFailed error, so callers have only
  // the expected to check.
  try {
    out["content"] = std::move(content).into_json();
  } catch (const std::exception& e) {
    return std::unexpected(conversion_failed(e.what()));
  }
  return out;
}

std::expected<void, BridgeError> flush_assistant_turn(EncodeState& state) {
  if (state.assistant_blocks.empty() && state.assistant_tool_uses.empty()) return {};
  // The state is emptied before the write, so a failed write loses the turn. The encoders stop at
  // the first error and do not use the state again.
  std::vector<AnthropicContentBlock> blocks = std::exchange(state.assistant_blocks, {});
  for (auto& use : state.assistant_tool_uses) blocks.push_back(std::move(use));
  // The elements are moved from but still counted; without the clear the next turn would begin
  // with their husks.
  state.assistant_tool_uses.clear();
  auto written = message_json("assistant", AnthropicContent(std::move(blocks)));
  if (!written) return std::unexpected(std::move(written.error()));
  state.out_messages.push_back(std::move(*written));
  return {};
}

std::expected<void, BridgeError> flush_tool_results(EncodeState& state) {
  if (state.pending_tool_results.empty()) return {};
  auto written =
      message_json("user", AnthropicContent(std::exchange(state.pending_tool_results, {})));
  if (!written) return std::unexpected(std::move(written.error()));
  state.out_messages.push_back(std::move(*written));
  return {};
}

namespace {

// Gives function_tool_to_json the shape of callback that encode_with_tools is handed.
Json write_tool(const BridgeTool& tool, std::optional<Json> parameters) {
  return function_tool_to_json(tool, std::move(parameters));
}

// The body with `tools` (the request's function tools written) before its hosted tools.
std::expected<Json, BridgeError> encode_body(const BridgeRequest& request, Json tools) {
  EncodeState state;
  // Copied first, so system messages met in the conversation follow the request's own system
  // blocks.
  state.system_blocks = request.system;
  for (const auto& item : request.messages) {
    if (auto encoded = encode_item(state, item); !encoded) {
      return std::unexpected(std::move(encoded.error()));
    }
  }
  // A conversation that ends in an assistant turn or in tool results has no later item to flush
  // it. At most one of these two flushes writes.
  if (auto flushed = flush_assistant_turn(state); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  if (auto flushed = flush_tool_results(state); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }

  Json out = json::object_with_room(10);
  if (request.model) out["model"] = *request.model;
  if (request.max_output_tokens) out["max_tokens"] = *request.max_output_tokens;
  if (request.stream) out["stream"] = true;
  if (request.temperature) out["temperature"] = finite_or_null(*request.temperature);
  if (request.top_p) out["top_p"] = finite_or_null(*request.top_p);
  for (const auto& tool : request.hosted_tools) {
    // Hosted tools without an Anthropic form are skipped. The list is tested for emptiness only
    // after this loop, so a request with hosted tools alone still gets "tools".
    if (auto written = hosted_tool_to_json(tool)) tools.push_back(std::move(*written));
  }
  if (!tools.empty()) out["tools"] = std::move(tools);
  if (request.tool_choice) out["tool_choice"] = encode_tool_choice(*request.tool_choice);
  if (request.reasoning) {
    if (auto thinking = encode_thinking(*request.reasoning, request.max_output_tokens)) {
      out["thinking"] = std::move(*thinking);
    }
  }
  if (!state.system_blocks.empty()) {
    try {
      // Written outside message_json, so it needs its own catch to turn a throw into an error.
      out["system"] = message_content(state.system_blocks).into_json();
    } catch (const std::exception& e) {
      return std::unexpected(conversion_failed(e.what()));
    }
  }
  Json messages = Json::array();
  for (auto& message : state.out_messages) messages.push_back(std::move(message));
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace

std::expected<Json, BridgeError> encode_request(const BridgeRequest& request) {
  return tools::encode_with_tools(request, write_tool, encode_body);
}

std::expected<Json, BridgeError> encode_request(BridgeRequest&& request) {
  // A named rvalue reference is an lvalue, so this passes a request that may be changed, where the
  // overload above passes a const one.
  return tools::encode_with_tools(request, write_tool, encode_body);
}

}  // namespace qb::api_bridge::anthropic_messages::request
