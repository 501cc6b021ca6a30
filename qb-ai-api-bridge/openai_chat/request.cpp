#include "qb-ai-api-bridge/openai_chat/request.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/trim.h"
#include "qb-ai-api-bridge/neutral/request_members.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai/tools.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::openai_chat {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeRequest;
using neutral::ContentBlock;
using neutral::Extensions;
using neutral::FileBlock;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::parse_role;
using neutral::Raw;
using neutral::RawItem;
using neutral::Role;
using neutral::take;
using neutral::TextBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using neutral::UnknownBlock;

namespace request {

namespace {

// The non-empty string under "reasoning_content".
const std::string* reasoning_content(const Extensions& extensions) {
  auto it = extensions.find("reasoning_content");
  if (it == extensions.end() || !it->second.is_string()) return nullptr;
  const auto& text = it->second.get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// What the decoder takes of one tool call: its id, its function's name and arguments text.
struct CallText {
  const std::string* id = nullptr;
  const std::string* name = nullptr;
  const std::string* arguments = nullptr;
};

// The items of a message of a known role: its blocks, the call it answers, its keys of no
// field, and its calls.
void add_message(Role role, std::vector<ContentBlock> blocks, const std::string* tool_call_id,
                 Extensions extra, std::span<const CallText> calls, BridgeRequest& out) {
  switch (role) {
    case Role::Developer:
    case Role::System:
      for (auto& block : blocks) out.system.push_back(std::move(block));
      return;
    case Role::Tool:
      out.messages.emplace_back(ToolResultItem{tool_call_id ? *tool_call_id : std::string(),
                                               std::move(blocks), std::move(extra), false});
      return;
    case Role::User:
    case Role::Assistant:
      break;
  }
  Extensions call_extensions;
  if (const std::string* reasoning = reasoning_content(extra)) {
    call_extensions.emplace("reasoning_content", *reasoning);
  }
  if (!blocks.empty() || calls.empty()) {
    out.messages.emplace_back(MessageItem{role, std::move(blocks), std::nullopt, std::move(extra)});
  }
  for (const CallText& call : calls) {
    ToolCallItem item;
    if (call.id) item.id = *call.id;
    if (call.name) item.name = *call.name;
    if (call.arguments) {
      item.arguments = neutral::stream::parse_arguments(*call.arguments).value_or(nullptr);
    }
    item.extensions = call_extensions;
    out.messages.emplace_back(std::move(item));
  }
}

// The content a chat message carries for `blocks`: the empty string for no blocks, the text of
// a single text block, else chat-style parts.
template <class Blocks>
Json chat_content(Blocks& blocks) {
  if (blocks.empty()) return "";
  if (auto* text = lone_text(blocks)) return take(text->text);
  Json parts(Json::value_t::array);
  parts.get_ref<Json::array_t&>().reserve(blocks.size());
  for (const auto& part :
       openai::content::blocks_to_parts(blocks, openai::content::PartStyle::Chat)) {
    parts.push_back(part.serialize());
  }
  return parts;
}

// One chat message: "role", "content", "tool_call_id" when given, "tool_calls" when not empty,
// "reasoning_content" when given.
Json message_json(std::string_view role, Json content, std::optional<std::string> tool_call_id,
                  std::vector<Json> tool_calls, std::optional<std::string> reasoning) {
  Json out = json::object_with_room(2 + (tool_call_id ? 1 : 0) + (tool_calls.empty() ? 0 : 1) +
                                    (reasoning ? 1 : 0));
  json::append_member(out, "role", role);
  json::append_member(out, "content", std::move(content));
  if (tool_call_id) json::append_member(out, "tool_call_id", std::move(*tool_call_id));
  if (!tool_calls.empty()) json::append_member(out, "tool_calls", Json(std::move(tool_calls)));
  if (reasoning) json::append_member(out, "reasoning_content", std::move(*reasoning));
  return out;
}

bool is_media(const ContentBlock& block) {
  return std::holds_alternative<ImageBlock>(block) || std::holds_alternative<FileBlock>(block);
}

// The blocks of a message item that a chat message can carry: texts, images, files, and an
// unknown non-blank string as text. Content of nothing else is taken whole.
template <class Blocks>
std::vector<ContentBlock> message_content_blocks(Blocks& content) {
  if (std::ranges::all_of(content, [](const ContentBlock& block) {
        return std::holds_alternative<TextBlock>(block) || is_media(block);
      })) {
    return take(content);
  }
  std::vector<ContentBlock> out;
  out.reserve(content.size());
  for (auto& block : content) {
    if (std::holds_alternative<TextBlock>(block) || is_media(block)) {
      out.push_back(take(block));
    } else if (const UnknownBlock* unknown = std::get_if<UnknownBlock>(&block)) {
      if (unknown->raw.is_string() && !text::is_blank(unknown->raw.get_ref<const std::string&>())) {
        out.emplace_back(TextBlock{unknown->raw.get<std::string>()});
      }
    }
  }
  return out;
}

std::optional<std::string> reasoning_copy(const Extensions& extensions) {
  const std::string* reasoning = reasoning_content(extensions);
  return reasoning != nullptr ? std::optional<std::string>(*reasoning) : std::nullopt;
}

void decode_message(ChatMessage& message, BridgeRequest& out) {
  auto role = parse_role(message.role);
  if (!role) {
    out.messages.emplace_back(RawItem{message.serialize()});
    return;
  }
  std::vector<CallText> calls;
  calls.reserve(message.tool_calls.size());
  for (const auto& call : message.tool_calls) {
    CallText text;
    if (call.id) text.id = &*call.id;
    if (call.function) {
      if (call.function->name) text.name = &*call.function->name;
      if (call.function->arguments) text.arguments = &*call.function->arguments;
    }
    calls.push_back(text);
  }
  add_message(*role, openai::content::to_blocks(std::move(message.content)),
              message.tool_call_id ? &*message.tool_call_id : nullptr, std::move(message.extra),
              calls, out);
}

// One tool call read straight from the message's list, as a ChatToolCall record reads it; false
// for a form the record reads otherwise or refuses.
bool read_call(const Json& value, CallText& out) {
  if (!value.is_object()) return false;
  for (const auto& [member_key, member] : value.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    if (key == "id") {
      if (!wire::plain::string_or_null(member, out.id)) return false;
    } else if (key == "type") {
      const std::string* type = nullptr;
      if (!wire::plain::string_or_null(member, type)) return false;
    } else if (key == "index") {
      wire::plain::Ctx ctx;
      std::optional<std::uint64_t> index;
      if (!wire::plain::read(ctx, member, index)) return false;
    } else if (key == "function") {
      out.name = out.arguments = nullptr;
      if (member.is_null()) continue;
      if (!member.is_object()) return false;
      for (const auto& [function_key, field] : member.get_ref<const Json::object_t&>()) {
        const std::string_view name = function_key;
        if (name == "name" && !wire::plain::string_or_null(field, out.name)) return false;
        if (name == "arguments" && !wire::plain::string_or_null(field, out.arguments)) return false;
      }
    }
  }
  return true;
}

// One message read straight from the body into `out`, as decode_message gives it for the
// message's record; false, with `out` unchanged, for a message in any form this does not read
// (an unknown role, content other than text, a key the record refuses).
bool decode_plain_message(const Json& value, std::vector<CallText>& calls, BridgeRequest& out) {
  if (!value.is_object()) return false;
  const std::string* role_text = nullptr;
  const Json* content = nullptr;
  const std::string* tool_call_id = nullptr;
  Extensions extra;
  calls.clear();
  for (const auto& [member_key, member] : value.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    if (key == "role") {
      if (!member.is_string()) return false;
      role_text = &member.get_ref<const std::string&>();
    } else if (key == "content") {
      content = &member;
    } else if (key == "name") {
      const std::string* name = nullptr;
      if (!wire::plain::string_or_null(member, name)) return false;
    } else if (key == "tool_call_id") {
      if (!wire::plain::string_or_null(member, tool_call_id)) return false;
    } else if (key == "tool_calls") {
      if (!member.is_array()) return false;
      const auto& list = member.get_ref<const Json::array_t&>();
      calls.resize(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!read_call(list[i], calls[i])) return false;
      }
    } else {
      extra.insert_or_assign(member_key, wire::plain::copy(member));
    }
  }
  if (role_text == nullptr) return false;
  auto role = parse_role(*role_text);
  if (!role) return false;
  std::optional<std::vector<ContentBlock>> blocks =
      content ? openai::content::plain_text_blocks(*content) : std::vector<ContentBlock>();
  if (!blocks) return false;
  add_message(*role, std::move(*blocks), tool_call_id, std::move(extra), calls, out);
  return true;
}

// The body read straight into `out`, without the request record: each member as the record's
// field reads it, the members of no field skipped (the decoder does not use them), each message
// straight where decode_plain_message reads it and through its record otherwise. False when a
// member is in a form the record reads otherwise or refuses; the caller then reads the record.
bool decode_plain(const Json& body, BridgeRequest& out) {
  if (!body.is_object()) return false;
  wire::plain::Ctx ctx;
  const Json* messages = nullptr;
  const Json* tool_choice = nullptr;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  for (const auto& [member_key, value] : body.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    bool ok = true;
    if (key == "messages") {
      ok = value.is_array();
      messages = &value;
    } else if (key == "max_tokens") {
      ok = wire::plain::read(ctx, value, max_tokens);
    } else if (key == "max_completion_tokens") {
      ok = wire::plain::read(ctx, value, max_completion_tokens);
    } else {
      ok = neutral::request_members::read_common(ctx, key, value, tool_choice, out);
    }
    if (!ok) return false;
  }
  out.max_output_tokens = max_completion_tokens ? max_completion_tokens : max_tokens;
  out.tool_choice = neutral::tools::convert_tool_choice(tool_choice);
  if (messages != nullptr) {
    const auto& list = messages->get_ref<const Json::array_t&>();
    // A message gives one item and one per call at the most.
    std::size_t items = list.size();
    for (const Json& message : list) items += wire::list_member(message, "tool_calls").size();
    out.messages.reserve(items);
    std::vector<CallText> calls;
    for (const Json& message : list) {
      if (decode_plain_message(message, calls, out)) continue;
      ChatMessage record;
      if (!wire::plain::read(ctx, message, record)) return false;
      decode_message(record, out);
    }
  }
  return !ctx.unsure;
}

// The working state of one encoding: the messages so far and the assistant turn being built.
struct Encoder {
  Json messages = Json::array();
  std::vector<Json> pending_calls;
  std::vector<ContentBlock> pending_parts;
  std::optional<std::string> pending_reasoning;
  // Images and files of tool results: a tool message holds text only, so they follow the run of
  // tool messages in a user message of their own.
  std::vector<ContentBlock> pending_media;

  void take_reasoning(const Extensions& extensions) {
    if (!pending_reasoning) pending_reasoning = reasoning_copy(extensions);
  }

  void flush_tool_media() {
    if (pending_media.empty()) return;
    messages.push_back(message_json("user", chat_content(pending_media), std::nullopt, {}, {}));
    pending_media.clear();
  }

  void flush_assistant_turn() {
    flush_tool_media();
    if (pending_calls.empty()) return;
    messages.push_back(message_json("assistant", chat_content(pending_parts), std::nullopt,
                                    std::move(pending_calls), std::move(pending_reasoning)));
    pending_calls.clear();
    pending_parts.clear();
    pending_reasoning.reset();
  }

  // `calls_follow`: the next item is a tool call. An assistant message with nothing but blank
  // text then belongs to the calls' turn and brings only its reasoning, as a chat assistant
  // message with empty content, reasoning and calls decodes to such a message and the calls.
  template <class Message>
  void add_message(Message& item, bool calls_follow) {
    std::vector<ContentBlock> blocks = message_content_blocks(item.content);
    if (item.role == Role::Assistant) {
      bool blank = true;
      for (const auto& block : blocks) {
        const auto* text = std::get_if<TextBlock>(&block);
        blank = blank && text != nullptr && text::is_blank(text->text);
      }
      if (blank && calls_follow) {
        take_reasoning(item.extensions);
        return;
      }
      if (blank && item.extensions.empty()) return;
      if (!pending_calls.empty()) {
        for (auto& block : blocks) pending_parts.push_back(std::move(block));
        take_reasoning(item.extensions);
        return;
      }
    }
    flush_assistant_turn();
    std::string_view role = item.role == Role::Developer ? "system" : role_text(item.role);
    messages.push_back(message_json(role, chat_content(blocks), std::nullopt, {},
                                    reasoning_copy(item.extensions)));
  }

  template <class Call>
  void add_call(Call& item) {
    flush_tool_media();
    Json function = json::object_with_room(2);
    json::append_member(function, "name", take(item.name));
    json::append_member(function, "arguments", neutral::stream::arguments_text(item.arguments));
    Json call = json::object_with_room(3);
    json::append_member(call, "id", take(item.id));
    json::append_member(call, "type", "function");
    json::append_member(call, "function", std::move(function));
    pending_calls.push_back(std::move(call));
    take_reasoning(item.extensions);
  }

  template <class Result>
  void add_result(Result& item) {
    // The turn's calls go out first; the media of earlier results wait for the run's end.
    std::vector<ContentBlock> media = std::move(pending_media);
    flush_assistant_turn();
    pending_media = std::move(media);
    std::vector<ContentBlock> content;
    if (std::ranges::none_of(item.content, is_media)) {
      content = take(item.content);
    } else {
      content.reserve(item.content.size());
      for (auto& block : item.content) {
        (is_media(block) ? pending_media : content).push_back(take(block));
      }
    }
    messages.push_back(
        message_json("tool", chat_content(content), take(item.tool_call_id), {}, {}));
  }

  template <class Raw>
  void add_raw(Raw& item) {
    flush_assistant_turn();
    const Json& value = item.value;
    if (!value.is_object() || value.contains("type")) return;
    auto role = wire::string_member(value, "role");
    if (!role) return;
    for (std::string_view known :
         {"user", "tool", "system", "function", "developer", "assistant"}) {
      if (*role == known) {
        messages.push_back(take(item.value));
        return;
      }
    }
  }
};

// The function tools of the body's "tools", read straight from it.
void read_tools(const Json& body, BridgeRequest& out) {
  const Json::array_t& tools = wire::list_member(body, "tools");
  out.tools.reserve(tools.size());
  for (const auto& tool : tools) {
    if (auto function = neutral::tools::function_tool_from_json(tool))
      out.tools.push_back(std::move(*function));
  }
}

}  // namespace

std::expected<BridgeRequest, BridgeError> decode_request_by_record(Json body) {
  // Tool schemas are read once, straight from the body, rather than copied into the record.
  auto read = wire::read_without_list(
      body, "tools", [](const Json& b) { return ChatCompletionRequest::deserialize(b); });
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidRequest, read.error()));
  ChatCompletionRequest& chat = *read;
  BridgeRequest out;
  out.source_api_type = ApiType::OpenAiChat;
  out.temperature = chat.temperature;
  out.top_p = chat.top_p;
  out.max_output_tokens = chat.max_completion_tokens ? chat.max_completion_tokens : chat.max_tokens;
  out.model = std::move(chat.model);
  out.stream = chat.stream.value_or(false);
  read_tools(body, out);
  out.tool_choice =
      neutral::tools::convert_tool_choice(chat.tool_choice ? &*chat.tool_choice : nullptr);
  out.messages.reserve(chat.messages.size());
  for (auto& message : chat.messages) decode_message(message, out);
  out.raw_body = std::move(body);
  return out;
}

std::expected<BridgeRequest, BridgeError> decode_request(Json body) {
  BridgeRequest out;
  if (!decode_plain(body, out)) return decode_request_by_record(std::move(body));
  out.source_api_type = ApiType::OpenAiChat;
  read_tools(body, out);
  out.raw_body = std::move(body);
  return out;
}

namespace {

constexpr auto write_tool = [](auto&& tool) {
  return neutral::tools::function_tool_json(std::forward<decltype(tool)>(tool));
};

template <class Request>
std::expected<Json, BridgeError> encode_body(Request& request) {
  Json out = json::object_with_room(8);
  if (request.model) json::append_member(out, "model", take(*request.model));
  if (request.stream) json::append_member(out, "stream", true);
  if (request.temperature) json::append_member(out, "temperature", *request.temperature);
  if (request.top_p) json::append_member(out, "top_p", *request.top_p);
  if (request.max_output_tokens) {
    json::append_member(out, "max_completion_tokens", *request.max_output_tokens);
  }
  if (auto effort = openai::tools::known_effort(request.reasoning)) {
    json::append_member(out, "reasoning_effort", *effort);
  }
  if (!request.tools.empty()) {
    json::append_member(out, "tools", neutral::tools::tool_list(request.tools, write_tool));
  }
  if (request.tool_choice) {
    switch (request.tool_choice->mode) {
      case ToolChoice::Mode::None:
        json::append_member(out, "tool_choice", "none");
        break;
      case ToolChoice::Mode::Required:
        json::append_member(out, "tool_choice", "required");
        break;
      case ToolChoice::Mode::Function: {
        Json function = json::object_with_room(1);
        json::append_member(function, "name", request.tool_choice->name);
        Json choice = json::object_with_room(2);
        json::append_member(choice, "type", "function");
        json::append_member(choice, "function", std::move(function));
        json::append_member(out, "tool_choice", std::move(choice));
        break;
      }
      case ToolChoice::Mode::Auto:
      case ToolChoice::Mode::Hosted:
        json::append_member(out, "tool_choice", "auto");
        break;
    }
  }
  Encoder encoder;
  encoder.messages.get_ref<Json::array_t&>().reserve(request.messages.size() + 1);
  if (!request.system.empty()) {
    encoder.messages.push_back(
        message_json("system", chat_content(request.system), std::nullopt, {}, {}));
  }
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    bool calls_follow = i + 1 < request.messages.size() &&
                        std::holds_alternative<ToolCallItem>(request.messages[i + 1]);
    std::visit(
        [&](auto& element) {
          using E = std::remove_cvref_t<decltype(element)>;
          if constexpr (std::is_same_v<E, MessageItem>) {
            encoder.add_message(element, calls_follow);
          } else if constexpr (std::is_same_v<E, ToolCallItem>) {
            encoder.add_call(element);
          } else if constexpr (std::is_same_v<E, ToolResultItem>) {
            encoder.add_result(element);
          } else if constexpr (std::is_same_v<E, RawItem>) {
            encoder.add_raw(element);
          }
        },
        request.messages[i]);
  }
  encoder.flush_assistant_turn();
  for (auto& message : encoder.messages) {
    if (message.is_object() && !message.contains("content")) message["content"] = "";
  }
  json::append_member(out, "messages", std::move(encoder.messages));
  return out;
}

}  // namespace

std::expected<Json, BridgeError> encode_request(const BridgeRequest& request) {
  return encode_body(request);
}

std::expected<Json, BridgeError> encode_request(BridgeRequest&& request) {
  return encode_body(request);
}

}  // namespace request

}  // namespace qb::api_bridge::openai_chat
