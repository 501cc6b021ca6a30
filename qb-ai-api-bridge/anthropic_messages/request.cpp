/*
 * Converts Messages API requests to and from the neutral BridgeRequest. Decoding first tries
 * decode_plain, which fills the result straight from the body, and starts again through the
 * request record when that declines; the record path supplies the error texts. Both paths share
 * read_tools and append_message_items and must give the same result for a body that both accept.
 * Encoding feeds the items in order through Turns, which gathers neighbouring assistant output and
 * tool results into single messages, and then appends the members of the body.
 */
#include "qb-ai-api-bridge/anthropic_messages/request.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/trim.h"
#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/anthropic_messages/request_tools.h"
#include "qb-ai-api-bridge/neutral/request_members.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::anthropic_messages::request {

namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::ContentBlock;
using neutral::HostedToolKind;
using neutral::MessageItem;
using neutral::parse_role;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::ReasoningSettings;
using neutral::Role;
using neutral::take;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultBlock;
using neutral::ToolResultItem;

// Smaller budgets are raised to this, and an output limit that is not above it rules thinking out.
constexpr std::uint64_t kMinThinkingBudget = 1024;
// Stands in for a missing output limit when a thinking budget is worked out, and marks where the
// cap on that budget changes to half the limit.
constexpr std::uint64_t kDefaultOutputLimit = 4096;

BridgeError conversion_failed(std::string detail) {
  return BridgeError(BridgeError::Kind::ConversionFailed, std::move(detail));
}

// Splits a message's blocks at its tool calls and results: the blocks between them become
// messages of the same role.
void append_message_items(std::vector<BridgeMessage>& out, Role role,
                          std::vector<ContentBlock> blocks) {
  // The run of ordinary blocks since the last tool block. Text, call, text becomes a message, a
  // call item and a second message, in that order.
  std::vector<ContentBlock> pending;
  auto flush = [&] {
    // Two tool blocks in a row, or one at the very start, must not leave an empty message between
    // them.
    if (pending.empty()) return;
    MessageItem message;
    message.role = role;
    // The exchange leaves the list empty and ready for the next run.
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
  // Writes the blocks after the last tool block. A message without blocks produces no item.
  flush();
}

// A message counts unless every block is a blank text or a reasoning block with nothing in it.
bool carries_content(const std::vector<ContentBlock>& content) {
  // An empty list gives false, so a message without blocks does not count either.
  return std::ranges::any_of(content, [](const ContentBlock& block) {
    if (const auto* text = std::get_if<TextBlock>(&block)) return !text::is_blank(text->text);
    if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
      // A signature counts even when the thinking text is blank, so such a block keeps its message
      // alive.
      return !text::is_blank(reasoning->text) || !text::is_blank(reasoning->encrypted);
    }
    return true;
  });
}

Json finite_or_null(double value) {
  // JSON has no way to write NaN or infinity.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// An unknown word gives no budget, and encode_thinking then writes no thinking. The result is a
// wish: "high" asks for 4096 but may still be cut to fit the output limit.
std::optional<std::uint64_t> budget_for_effort(std::string_view effort) {
  if (effort == "low" || effort == "minimal") return 1024;
  if (effort == "medium" || effort == "enabled" || effort == "adaptive") return 2048;
  if (effort == "high") return 4096;
  if (effort == "xhigh") return 8192;
  return std::nullopt;
}

// {"role", "content"}.
Json message_json(std::string_view role, Json content) {
  Json out = json::object_with_room(2);
  json::append_member(out, "role", role);
  json::append_member(out, "content", std::move(content));
  return out;
}

// The array of the blocks written.
Json blocks_json(std::vector<Json> blocks) {
  // The parentheses matter: with braces the list would be taken as one element and wrapped in a
  // second array.
  return Json(std::move(blocks));
}

// A lone text block is sent as its text, anything else as the array of blocks.
template <class Blocks>
Json message_content(Blocks& blocks) {
  // One text block "hi" becomes the string "hi"; two text blocks, or a single block of another
  // kind, become an array.
  if (auto* text = lone_text(blocks)) return take(text->text);
  std::vector<Json> out;
  out.reserve(blocks.size());
  for (auto& block : blocks) out.push_back(content_block_json(take(block)));
  return blocks_json(std::move(out));
}

// The conversation being written. At most one of the assistant turn (blocks and tool uses) and
// the pending tool results holds anything at a time.
struct Turns {
  // Starts with the request's own system blocks; system and developer messages are added behind
  // them wherever they stand in the conversation.
  std::vector<ContentBlock> system;
  Json messages = Json::array();
  std::vector<Json> assistant_blocks;
  // Kept apart from the other blocks so that tool uses end the assistant message even when text
  // follows a call.
  std::vector<Json> assistant_tool_uses;
  std::vector<Json> pending_tool_results;

  // Appends the assistant turn (its blocks, then its tool uses) when it holds anything.
  void flush_assistant_turn() {
    if (assistant_blocks.empty() && assistant_tool_uses.empty()) return;
    std::vector<Json> blocks = std::exchange(assistant_blocks, {});
    blocks.reserve(blocks.size() + assistant_tool_uses.size());
    for (auto& use : assistant_tool_uses) blocks.push_back(std::move(use));
    // The elements were moved from but still count, so the list must be cleared or the next turn
    // would begin with empty uses.
    assistant_tool_uses.clear();
    messages.push_back(message_json("assistant", blocks_json(std::move(blocks))));
  }

  // Appends the pending tool results as one user message when there are any.
  void flush_tool_results() {
    if (pending_tool_results.empty()) return;
    messages.push_back(message_json("user", blocks_json(std::exchange(pending_tool_results, {}))));
  }

  template <class Message>
  void add_message(Message& message) {
    // Tested before anything is flushed, so a blank message does not break a turn: assistant "a",
    // a blank user message and assistant "b" become one assistant message.
    if (!carries_content(message.content)) return;
    switch (message.role) {
      case Role::Assistant:
        // The results answer an earlier turn and must stand before this new assistant output.
        flush_tool_results();
        for (auto& block : message.content) {
          Json written = content_block_json(take(block));
          const Json* type = json::find_member(written, "type");
          // Sorted by the type actually written, so a tool use found inside message content joins
          // those that came as separate items.
          auto& turn =
              type != nullptr && *type == "tool_use" ? assistant_tool_uses : assistant_blocks;
          turn.push_back(std::move(written));
        }
        // The turn stays open, so calls, reasoning and further assistant messages that follow join
        // the same message.
        return;
      case Role::Developer:
      case Role::System:
        // Nothing is flushed here: a system message in the middle of a conversation moves out of
        // it without ending the open turn.
        for (auto& block : message.content) system.push_back(take(block));
        return;
      case Role::User:
        flush_assistant_turn();
        if (!pending_tool_results.empty()) {
          // The tool results and the user's words go up as one user message.
          for (auto& block : message.content) {
            // Added behind the results, so the results come first in the joined message.
            pending_tool_results.push_back(content_block_json(take(block)));
          }
          flush_tool_results();
          return;
        }
        // With no results waiting, the message is written on its own below the switch.
        break;
      // Such a message is sent with the role "user" and, unlike a user message, is not joined to
      // waiting results, which are written before it.
      case Role::Tool:
        flush_assistant_turn();
        flush_tool_results();
        break;
    }
    messages.push_back(message_json("user", message_content(message.content)));
  }

  template <class Item>
  void add(Item& item) {
    if (auto* message = std::get_if<MessageItem>(&item)) return add_message(*message);
    if (auto* call = std::get_if<ToolCallItem>(&item)) {
      // Waiting results belong to an earlier turn. Once they are out, consecutive calls gather in
      // one assistant message.
      flush_tool_results();
      // The empty braces mean that the extensions of the call are not passed on.
      assistant_tool_uses.push_back(content_block_json(
          ToolCallBlock{take(call->id), take(call->name), take(call->arguments), {}}));
      return;
    }
    if (auto* result = std::get_if<ToolResultItem>(&item)) {
      // The assistant message with the calls must precede the results that answer them. Calls A
      // and B followed by results A and B become one assistant message and one user message.
      flush_assistant_turn();
      ToolResultBlock block;
      block.tool_call_id = take(result->tool_call_id);
      block.content = take(result->content);
      block.is_error = result->is_error;
      pending_tool_results.push_back(content_block_json(std::move(block)));
      return;
    }
    if (auto* reasoning = std::get_if<ReasoningItem>(&item)) {
      flush_tool_results();
      bool has_text = reasoning->text && !reasoning->text->empty();
      bool has_signature = reasoning->encrypted && !reasoning->encrypted->empty();
      // Reasoning with neither text nor signature adds no block.
      if (!has_text && !has_signature) return;
      ReasoningBlock thinking;
      thinking.text = take(reasoning->text);
      thinking.encrypted = take(reasoning->encrypted);
      assistant_blocks.push_back(content_block_json(std::move(thinking)));
      return;
    }
    // A raw item is a complete message of its own, so both open turns are closed first to keep the
    // order.
    flush_assistant_turn();
    flush_tool_results();
    messages.push_back(take(std::get<RawItem>(item).value));
  }
};

}  // namespace

namespace {

// The hosted tools, the tool choice and the function tools of the body.
void read_tools(const Json& body, const Json* tool_choice, BridgeRequest& out) {
  // The list is walked twice because the tool choice may refer to a hosted tool, and the hosted
  // ones must be known before the choice is read.
  const Json::array_t& tools = wire::list_member(body, "tools");
  for (const auto& tool : tools) {
    if (auto hosted = hosted_tool_from_json(tool)) out.hosted_tools.push_back(std::move(*hosted));
  }
  out.tool_choice = hosted_tool_choice(tool_choice, out.hosted_tools);
  // Used when the choice did not match a hosted tool.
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
  // Returning false may leave the result half filled, so the caller has to discard it.
  if (!body.is_object()) return false;
  wire::plain::Ctx ctx;
  // These point into the body and are used after the loop, so the outcome does not depend on the
  // order of its keys.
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
      // Null or any other value that is no list is left to the record path, which words the error.
      ok = value.is_array();
      messages = &value;
    } else if (key == "system") {
      // Null counts as missing, as with the record's optional field.
      system = value.is_null() ? nullptr : &value;
    } else if (key == "thinking") {
      thinking = value.is_null() ? nullptr : &value;
    } else {
      // Reads the members shared with other request formats and notes the place of the tool
      // choice, which read_tools needs later.
      ok = neutral::request_members::read_common(ctx, key, value, tool_choice, out);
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
      // Content that is no array counts as one: a string and a list of three blocks reserve room
      // for four items.
      items += content != nullptr && content->is_array() ? content->size() : 1;
    }
    out.messages.reserve(items);
    // Moving it into the by-value parameter below leaves it empty, so it can be filled again for
    // the next message.
    std::vector<ContentBlock> blocks;
    for (const Json& message : list) {
      if (!message.is_object()) return false;
      const Json* role = json::find_member(message, "role");
      const Json* content = json::find_member(message, "content");
      // A missing or unsuitable key is not reported here; the record path finds it again and names
      // it.
      if (role == nullptr || !role->is_string() || content == nullptr) return false;
      if (!plain_content_to_blocks(ctx, *content, blocks)) return false;
      append_message_items(out.messages,
                           parse_role(role->get_ref<const std::string&>()).value_or(Role::User),
                           std::move(blocks));
    }
  }
  // The readers can also note a doubt in the context without failing, so this is tested once
  // everything has been read.
  return !ctx.unsure;
}

}  // namespace

std::expected<BridgeRequest, BridgeError> decode_request_by_record(Json body) {
  // The record reader refuses anything but an object.
  // Tool schemas are read once, straight from the body, rather than copied into the record.
  auto read = wire::read_without_list(
      body, "tools", [](const Json& b) { return AnthropicMessagesRequest::deserialize(b); });
  // The reader's text reaches the caller unchanged as the detail of an InvalidRequest error.
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidRequest, read.error()));
  AnthropicMessagesRequest& request = *read;
  BridgeRequest out;
  // The body is moved from after this, which is why the tools are read from the copy now owned by
  // the result.
  out.raw_body = std::move(body);
  read_tools(*out.raw_body, request.tool_choice ? &*request.tool_choice : nullptr, out);
  out.system = system_to_blocks(request.system);
  if (request.thinking) out.reasoning = decode_thinking(*request.thinking);
  out.model = std::move(request.model);
  out.max_output_tokens = request.max_tokens;
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  // A missing or null "stream" means false.
  out.stream = request.stream.value_or(false);
  out.source_api_type = ApiType::Anthropic;

  out.messages.reserve(request.messages.size());
  for (auto& message : request.messages) {
    // An unknown role does not fail the request; the message is taken as the user's.
    Role role = parse_role(message.role).value_or(Role::User);
    append_message_items(out.messages, role, content_to_blocks(std::move(message.content)));
  }
  return out;
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  BridgeRequest out;
  // The half-filled result is dropped and a new one built. The body is still whole, because
  // decode_plain reads it by const reference.
  if (!decode_plain(body, out)) return decode_request_by_record(std::move(body));
  out.source_api_type = ApiType::Anthropic;
  // Moved in last, as decode_plain needed the body in place.
  out.raw_body = std::move(body);
  return out;
}

// Picks the wanted budget from the first source present: an explicit budget, the effort, the
// enabled flag, then the original type. Later sources are not consulted when an earlier one is
// present but yields nothing, as with an unknown effort.
std::optional<Json> encode_thinking(const ReasoningSettings& reasoning,
                                    std::optional<std::uint64_t> max_output_tokens) {
  // An effort that switches thinking off wins even over an explicit budget.
  if (reasoning.effort == "disabled" || reasoning.effort == "none") return std::nullopt;
  std::uint64_t limit = max_output_tokens.value_or(kDefaultOutputLimit);

  std::optional<std::uint64_t> wanted;
  if (reasoning.budget_tokens) {
    // A budget of 500 becomes 1024, while 3000 stays as it is.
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
  // The budget has to be at least 1024 and below the limit, which a limit of 1024 or less cannot
  // allow.
  if (!wanted || limit <= kMinThinkingBudget) return std::nullopt;

  // A limit of 3000 caps the budget at 2999 and one of 8192 at 4096. With no limit given, 4096
  // applies and the cap is 2048, so effort "high" gives 2048. The smallest limit that gets here,
  // 1025, gives 1024, so the cap does not undercut the minimum.
  std::uint64_t cap = limit < kDefaultOutputLimit ? limit - 1 : limit / 2;
  Json out = json::object_with_room(2);
  json::append_member(out, "type", "enabled");
  json::append_member(out, "budget_tokens", std::min(*wanted, cap));
  return out;
}

// The neutral "required" is called "any" in this format, and a named function becomes "tool" with
// its name.
Json encode_tool_choice(const ToolChoice& choice) {
  Json out = json::object_with_room(2);
  auto set = [&out](std::string_view type, std::optional<std::string_view> name = std::nullopt) {
    json::append_member(out, "type", type);
    if (name) json::append_member(out, "name", *name);
  };
  switch (choice.mode) {
    case ToolChoice::Mode::Auto:
      set("auto");
      break;
    case ToolChoice::Mode::None:
      set("none");
      break;
    case ToolChoice::Mode::Required:
      set("any");
      break;
    case ToolChoice::Mode::Function:
      set("tool", choice.name);
      break;
    case ToolChoice::Mode::Hosted:
      // Web search can be forced by its tool name; for other hosted tools the choice is left to
      // the model.
      if (choice.hosted == HostedToolKind::WebSearch) {
        set("tool", "web_search");
      } else {
        set("auto");
      }
      break;
  }
  return out;
}

namespace {

constexpr auto write_tool = [](auto&& tool) {
  // Forwards the tool as it was given, so a tool passed as an rvalue can be moved from and a const
  // one cannot.
  return function_tool_to_json(std::forward<decltype(tool)>(tool));
};

// Serves both overloads below: the deduced type is const for a kept request, whose parts cannot be
// moved out, and non-const for one given up.
template <class Request>
std::expected<Json, BridgeError> encode_body(Request& request) {
  Json tools = neutral::tools::tool_list(request.tools, write_tool);
  Turns turns;
  turns.system = take(request.system);
  // Enough room for the worst case, since an item leads to one message at the most and merging
  // only lowers the number.
  turns.messages.get_ref<Json::array_t&>().reserve(request.messages.size());
  Json system;
  // An exception while items or system blocks are written becomes a ConversionFailed error and
  // does not leave the encoder.
  try {
    for (auto& item : request.messages) turns.add(item);
    // The last turn is still open after the loop. The order of these two calls does not matter, as
    // at most one of them has anything to write.
    turns.flush_assistant_turn();
    turns.flush_tool_results();
    if (!turns.system.empty()) system = message_content(turns.system);
  } catch (const std::exception& e) {
    return std::unexpected(conversion_failed(e.what()));
  }

  // Ten is the number of members appended below when all of them are present.
  Json out = json::object_with_room(10);
  if (request.model) json::append_member(out, "model", take(*request.model));
  if (request.max_output_tokens) {
    json::append_member(out, "max_tokens", *request.max_output_tokens);
  }
  // False is left out, not written.
  if (request.stream) json::append_member(out, "stream", true);
  if (request.temperature) {
    json::append_member(out, "temperature", finite_or_null(*request.temperature));
  }
  if (request.top_p) json::append_member(out, "top_p", finite_or_null(*request.top_p));
  // Hosted tools go behind the function tools in the same list; one that has no form here is
  // skipped.
  for (const auto& tool : request.hosted_tools) {
    if (auto written = hosted_tool_to_json(tool)) tools.push_back(std::move(*written));
  }
  if (!tools.empty()) json::append_member(out, "tools", std::move(tools));
  if (request.tool_choice) {
    json::append_member(out, "tool_choice", encode_tool_choice(*request.tool_choice));
  }
  if (request.reasoning) {
    if (auto thinking = encode_thinking(*request.reasoning, request.max_output_tokens)) {
      json::append_member(out, "thinking", std::move(*thinking));
    }
  }
  // The test still holds after message_content took the texts, because it empties the blocks but
  // does not remove them from the list.
  if (!turns.system.empty()) json::append_member(out, "system", std::move(system));
  json::append_member(out, "messages", std::move(turns.messages));
  return out;
}

}  // namespace

std::expected<Json, BridgeError> encode_request(const BridgeRequest& request) {
  return encode_body(request);
}

std::expected<Json, BridgeError> encode_request(BridgeRequest&& request) {
  // Inside the function the parameter has a name and binds as a non-const lvalue, which lets take
  // move its parts; the caller must not use the request's contents afterwards.
  return encode_body(request);
}

}  // namespace qb::api_bridge::anthropic_messages::request
