/*
 * Converts Anthropic blocks, usage, stop reasons and whole responses to the neutral model, and
 * renders neutral blocks as Anthropic JSON. Inbound content goes through the record type or is
 * read straight from the JSON by plain_content_to_blocks, and both paths must give the same
 * blocks. Tool results recurse in both directions, because their content is again a list of
 * blocks. Outbound, one template serves both const blocks and blocks given up by their owner.
 * decode_response joins the inbound parts and frames the blocks as a list of stream events.
 */
#include "qb-ai-api-bridge/anthropic_messages/blocks.h"

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai/content_blocks.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::anthropic_messages {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::Done;
using neutral::Extensions;
using neutral::FileBlock;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ImageBlock;
using neutral::MessageStart;
using neutral::parse_role;
using neutral::ReasoningBlock;
using neutral::ResponseStart;
using neutral::Role;
using neutral::take;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolResultBlock;
using neutral::UnknownBlock;
using neutral::Usage;

// The string under `key`, else (only when `key` is missing) under `fallback`.
std::optional<std::string> url_of(const Json& source, std::string_view fallback) {
  // Presence, not type, picks the key: {"url":5,"image_url":"x"} gives no URL, because the
  // unusable url still blocks the fallback.
  if (json::find_member(source, "url") != nullptr) return wire::string_member(source, "url");
  return wire::string_member(source, fallback);
}

// The first of the candidates that exists decides the file name.
std::optional<std::string> document_filename(const AnthropicContentBlock& block) {
  // The title outranks filename, and a value of the wrong type ends the search: title 3 with
  // filename "a" gives no name. The block's own name field applies only when both keys are absent.
  for (std::string_view key : {"title", "filename"}) {
    if (auto it = block.extra.find(key); it != block.extra.end()) {
      if (it->second.is_string()) return it->second.get<std::string>();
      return std::nullopt;
    }
  }
  return block.name;
}

// Counts from outside may be as large as the type allows: a sum stops at the largest count
// instead of wrapping to a small one.
std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  // Subtracting first keeps the test itself from overflowing: with a at the maximum and b at 2, a
  // is greater than max - 2, so the maximum is returned.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An object with room for `members` members, the first of them "type".
Json typed_block(std::string_view type, std::size_t members) {
  Json out = json::object_with_room(members);
  json::append_member(out, "type", type);
  return out;
}

// Declared ahead because tool_result_content and block_json call each other for nested tool
// results.
template <class Block>
Json block_json(Block& block);

// A tool result's content: the text of a lone text block, else the array of rendered blocks.
template <class Content>
Json tool_result_content(Content& content) {
  // A lone text block "ok" becomes the string "ok", while an empty list becomes an empty array,
  // not a missing member.
  if (auto* text = lone_text(content)) return take(text->text);
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(content.size());
  for (auto& nested : content) out.push_back(block_json(nested));
  return out;
}

// {"type", then the named fields of the block's kind in their order, then what the record keeps
// in its extra map}: what AnthropicContentBlock::serialize() writes for the block.
template <class Block>
Json block_json(Block& block) {
  // The whole block is captured besides the visited alternative, because the unknown branch
  // serializes the block itself and not just its payload.
  return std::visit(
      [&block](auto& b) -> Json {
        using B = std::remove_cvref_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          Json out = typed_block("text", 2);
          json::append_member(out, "text", take(b.text));
          return out;
        } else if constexpr (std::is_same_v<B, ImageBlock>) {
          Json out = typed_block("image", 2);
          json::append_member(out, "source",
                              image_source(b.media_type, b.url, b.data, b.extensions));
          return out;
        } else if constexpr (std::is_same_v<B, FileBlock>) {
          Json out = typed_block("document", 3);
          json::append_member(out, "source",
                              document_source(b.media_type, b.url, b.data, b.extensions));
          if (b.filename) json::append_member(out, "title", take(*b.filename));
          return out;
        } else if constexpr (std::is_same_v<B, ToolCallBlock>) {
          // The call's extensions are not written; the four members are type, id, name and input.
          Json out = typed_block("tool_use", 4);
          json::append_member(out, "id", take(b.id));
          json::append_member(out, "name", take(b.name));
          // Written whatever its JSON type, so arguments held as a string go out as a string.
          json::append_member(out, "input", take(b.arguments));
          return out;
        } else if constexpr (std::is_same_v<B, ToolResultBlock>) {
          Json out = typed_block("tool_result", 4);
          json::append_member(out, "tool_use_id", take(b.tool_call_id));
          json::append_member(out, "content", tool_result_content(b.content));
          // False is expressed by leaving the member out, which plain_block reads as false again.
          if (b.is_error) json::append_member(out, "is_error", true);
          return out;
        } else if constexpr (std::is_same_v<B, ReasoningBlock>) {
          Json out = typed_block("thinking", 3);
          // Both members are optional, so an empty reasoning block is written as its type alone.
          if (b.text) json::append_member(out, "thinking", take(*b.text));
          if (b.encrypted) json::append_member(out, "signature", take(*b.encrypted));
          return out;
        } else {
          // An unknown block that holds an Anthropic block gives that block back.
          if (b.raw.is_object()) {
            // Only a successful read counts: an object such as {"type":3} falls through to the
            // wrapper below.
            if (auto read = AnthropicContentBlock::deserialize(b.raw)) return read->serialize();
          }
          // Here raw holds the neutral form of the whole block, so the payload sits two levels
          // deep: "s" becomes {"type":"unknown","raw":{"type":"unknown","raw":"s"}}.
          Json out = typed_block("unknown", 2);
          json::append_member(out, "raw", serialize(block));
          return out;
        }
      },
      alternatives(block));
}

}  // namespace

// The match is exact and case-sensitive, and a reason not listed, such as "pause_turn", becomes
// Unknown rather than an error. A missing stop_reason does not get here from decode_response,
// which leaves the reason unset.
FinishReason finish_reason_from_stop_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return FinishReason::Stop;
  if (stop_reason == "max_tokens") return FinishReason::Length;
  if (stop_reason == "tool_use") return FinishReason::ToolCall;
  // The API's safety classifiers stopped the answer.
  if (stop_reason == "refusal") return FinishReason::ContentFilter;
  return FinishReason::Unknown;
}

std::optional<Usage> usage_to_neutral(const std::optional<AnthropicUsage>& usage) {
  if (!usage) return std::nullopt;
  Usage out;
  // Cache counts alone leave the input count unset. With 1 input, 2 cache creation and 4 cache
  // read tokens the result is 7.
  if (usage->input_tokens) {
    out.input_tokens =
        add_counts(add_counts(*usage->input_tokens, usage->cache_creation_input_tokens.value_or(0)),
                   usage->cache_read_input_tokens.value_or(0));
  }
  out.output_tokens = usage->output_tokens;
  // The sum uses the input count that already includes the cache, so 10 input, 5 cache read and 3
  // output tokens give 18.
  if (out.input_tokens && out.output_tokens) {
    out.total_tokens = add_counts(*out.input_tokens, *out.output_tokens);
  }
  return out;
}

Json image_source(const std::optional<std::string>& media_type,
                  const std::optional<std::string>& url, const std::optional<std::string>& data,
                  const Extensions& extensions) {
  Json out = Json::object();
  // The API takes only web addresses as a url source: a base64 data URL goes inline.
  if (auto inline_url = url ? openai::content::base64_data_url(*url) : std::nullopt) {
    // The media type inside the URL wins: "data:image/png;base64,AA" is sent as image/png even
    // when the block says image/gif. The block's data and extensions are not written in this form.
    out["type"] = "base64";
    out["media_type"] = inline_url->media_type;
    out["data"] = inline_url->payload;
    return out;
  }
  // A data URL that is not base64, such as plain SVG text, also lands here and is passed on
  // unchanged. Media type, data and extensions are dropped.
  if (url) {
    out["type"] = "url";
    out["url"] = *url;
    return out;
  }
  out["type"] = "base64";
  if (media_type) out["media_type"] = *media_type;
  if (data) out["data"] = *data;
  // Extensions go in last, so an entry replaces a member of the same name set above: data "AA"
  // with an extension data "X" is sent as "X".
  for (const auto& [name, value] : extensions) json::set_member(out, name, value);
  return out;
}

Json document_source(const std::optional<std::string>& media_type,
                     const std::optional<std::string>& url, const std::optional<std::string>& data,
                     const Extensions& extensions) {
  Json out = Json::object();
  // A file_id of another type, such as the number 5, is ignored and the URL or the data is used
  // instead.
  if (auto it = extensions.find("file_id"); it != extensions.end() && it->second.is_string()) {
    out["type"] = "file";
    out["file_id"] = it->second;
    return out;
  }
  // Unlike image_source, this does not look for inline data in the URL.
  if (url) {
    out["type"] = "url";
    out["url"] = *url;
    return out;
  }
  // A data URL is taken apart: the media type before the first ";" of its header, the payload
  // after the first ",".
  std::string_view payload = data ? std::string_view(*data) : std::string_view();
  std::optional<std::string_view> header_type;
  if (payload.starts_with("data:")) {
    // Without a comma there is no payload to split off, so "data:text/plain" is sent whole as the
    // data.
    if (auto comma = payload.find(','); comma != std::string_view::npos) {
      // Five is the length of "data:". From "data:application/pdf;base64,JVBE" the header is
      // "application/pdf;base64", cut to "application/pdf". Without a semicolon find gives npos,
      // and substr then keeps the whole header.
      std::string_view header = payload.substr(5, comma - 5);
      header = header.substr(0, header.find(';'));
      // An empty type, as in "data:,payload,more", counts as none. The view stays valid when
      // payload is shortened below, since both only point into the caller's string.
      if (!header.empty()) header_type = header;
      payload.remove_prefix(comma + 1);
    }
  }
  out["type"] = "base64";
  // A given media type wins even when it is an empty string; the header's type only fills a gap.
  if (media_type) {
    out["media_type"] = *media_type;
  } else if (header_type) {
    out["media_type"] = std::string(*header_type);
  }
  // Written as an empty string when there is no data, whereas image_source leaves the member out.
  out["data"] = std::string(payload);
  return out;
}

Json content_block_json(const ContentBlock& block) {
  return block_json(block);
}

// A named rvalue reference is an lvalue, so the template is instantiated for a mutable block and
// take() can move its parts out. The caller must not rely on the block's contents afterwards.
Json content_block_json(ContentBlock&& block) {
  return block_json(block);
}

ImageBlock read_image_source(const std::optional<Json>& source) {
  ImageBlock out;
  // A missing source, or one that is not an object, gives an empty image block rather than an
  // error; documents follow the same rule.
  if (!source || !source->is_object()) return out;
  out.media_type = wire::string_member(*source, "media_type");
  out.url = url_of(*source, "image_url");
  out.data = wire::string_member(*source, "data");
  return out;
}

FileBlock read_document_source(const std::optional<Json>& source) {
  FileBlock out;
  if (!source || !source->is_object()) return out;
  out.media_type = wire::string_member(*source, "media_type");
  out.url = url_of(*source, "file_url");
  out.data = wire::string_member(*source, "data");
  // Kept as an extension, the id is found again by document_source, which then writes the file
  // form.
  if (auto file_id = wire::string_member(*source, "file_id"))
    out.extensions.emplace("file_id", *file_id);
  return out;
}

std::vector<ContentBlock> tool_result_content_to_blocks(const std::optional<Json>& content) {
  std::vector<ContentBlock> out;
  // Missing and null content give an empty list, but an empty string still gives one text block
  // with empty text.
  if (!content || content->is_null()) return out;
  if (content->is_string()) {
    out.emplace_back(TextBlock{content->get<std::string>()});
  } else if (content->is_array()) {
    for (const auto& element : *content) {
      std::optional<AnthropicContentBlock> block;
      if (element.is_object()) {
        // An element that is not an object, or does not read as a block, is kept as an unknown
        // block, so its neighbours are still converted. Top-level content is stricter: there one
        // unreadable block makes the whole value raw.
        if (auto read = AnthropicContentBlock::deserialize(element)) block = std::move(*read);
      }
      out.push_back(block ? content_block_to_neutral(*block) : ContentBlock(UnknownBlock{element}));
    }
  } else {
    out.emplace_back(UnknownBlock{*content});
  }
  return out;
}

ContentBlock content_block_to_neutral(const AnthropicContentBlock& block) {
  const std::string& type = block.type;
  // Missing strings become empty and a missing tool input becomes null, so an incomplete block
  // still converts.
  if (type == "text") return TextBlock{block.text.value_or(std::string())};
  if (type == "image") return read_image_source(block.source);
  if (type == "document") {
    FileBlock file = read_document_source(block.source);
    file.filename = document_filename(block);
    return file;
  }
  if (type == "tool_use") {
    return ToolCallBlock{block.id.value_or(std::string()),
                         block.name.value_or(std::string()),
                         block.input.value_or(Json(nullptr)),
                         {}};
  }
  if (type == "tool_result") {
    ToolResultBlock result;
    result.tool_call_id = block.tool_use_id.value_or(std::string());
    result.content = tool_result_content_to_blocks(block.content);
    // Only a boolean counts; a value such as "yes" leaves the flag at its default.
    if (auto it = block.extra.find("is_error");
        it != block.extra.end() && it->second.is_boolean()) {
      result.is_error = it->second.get<bool>();
    }
    return result;
  }
  if (type == "thinking") {
    ReasoningBlock reasoning;
    // The text member is a stand-by, used only when thinking is missing.
    reasoning.text = block.thinking ? block.thinking : block.text;
    reasoning.encrypted = block.signature;
    return reasoning;
  }
  // The raw value is the record written back, so member order may differ from the input: named
  // fields come first, then the extra ones.
  return UnknownBlock{block.serialize()};
}

std::vector<ContentBlock> content_to_blocks(const AnthropicContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return {TextBlock{*text}};
  if (const auto* blocks = std::get_if<std::vector<AnthropicContentBlock>>(&content)) {
    std::vector<ContentBlock> out;
    out.reserve(blocks->size());
    for (const auto& block : *blocks) out.push_back(content_block_to_neutral(block));
    return out;
  }
  // Raw content stays in one piece, and null too becomes a single unknown block.
  return {UnknownBlock{std::get<Json>(content)}};
}

namespace {

// content_block_to_neutral for a block given up by its owner: texts and inputs are taken over.
ContentBlock take_block(AnthropicContentBlock& block) {
  // Calling value_or on a moved optional moves the string out instead of copying it; an empty
  // optional still gives the fallback.
  if (block.type == "text") return TextBlock{std::move(block.text).value_or(std::string())};
  if (block.type == "tool_use") {
    return ToolCallBlock{std::move(block.id).value_or(std::string()),
                         std::move(block.name).value_or(std::string()),
                         std::move(block.input).value_or(Json(nullptr)),
                         {}};
  }
  if (block.type == "thinking") {
    ReasoningBlock reasoning;
    reasoning.text = block.thinking ? std::move(block.thinking) : std::move(block.text);
    reasoning.encrypted = std::move(block.signature);
    return reasoning;
  }
  // The remaining types take the copying path. The three cases above repeat its rules, so a change
  // to one side must be made in the other.
  return content_block_to_neutral(block);
}

}  // namespace

std::vector<ContentBlock> content_to_blocks(AnthropicContent&& content) {
  if (auto* text = std::get_if<std::string>(&content)) return {TextBlock{std::move(*text)}};
  if (auto* blocks = std::get_if<std::vector<AnthropicContentBlock>>(&content)) {
    std::vector<ContentBlock> out;
    out.reserve(blocks->size());
    for (auto& block : *blocks) out.push_back(take_block(block));
    return out;
  }
  return {UnknownBlock{std::move(std::get<Json>(content))}};
}

namespace {

// One block read straight from its value, as content_block_to_neutral gives it for the block's
// record, when it is a text, tool use, tool result or thinking block; none for any other block
// and for a key the record reads otherwise or refuses.
std::optional<ContentBlock> plain_block(const Json& value) {
  // No result means undecided, not invalid: plain_content_to_blocks then reads the element through
  // the record.
  if (!value.is_object()) return std::nullopt;
  const std::string* type = nullptr;
  const std::string* text = nullptr;
  const std::string* id = nullptr;
  const std::string* name = nullptr;
  const std::string* tool_use_id = nullptr;
  const std::string* thinking = nullptr;
  const std::string* signature = nullptr;
  const Json* input = nullptr;
  const Json* content = nullptr;
  const Json* is_error = nullptr;
  // One pass collects pointers into the value, so members may come in any order and nothing is
  // copied before the type is known. The pointers are valid only while the value lives.
  for (const auto& [member_key, member] : value.get_ref<const Json::object_t&>()) {
    const std::string_view key = member_key;
    const std::string** field = key == "text"          ? &text
                                : key == "id"          ? &id
                                : key == "name"        ? &name
                                : key == "tool_use_id" ? &tool_use_id
                                : key == "thinking"    ? &thinking
                                : key == "signature"   ? &signature
                                                       : nullptr;
    if (field != nullptr) {
      // A member refused here ends the direct read even if the block's type would not use it,
      // since the record may refuse it whatever the type is.
      if (!wire::plain::string_or_null(member, *field)) return std::nullopt;
    } else if (key == "type") {
      if (!member.is_string()) return std::nullopt;
      type = &member.get_ref<const std::string&>();
    } else if (key == "input") {
      // Null counts as missing, and for a tool use both end as null arguments.
      input = member.is_null() ? nullptr : &member;
    } else if (key == "content") {
      content = member.is_null() ? nullptr : &member;
    } else if (key == "is_error") {
      is_error = &member;
    }
  }
  if (type == nullptr) return std::nullopt;
  auto text_of = [](const std::string* s) { return s ? *s : std::string(); };
  const std::string_view kind = *type;
  if (kind == "text") return TextBlock{text_of(text)};
  if (kind == "tool_use") {
    return ToolCallBlock{
        text_of(id), text_of(name), input ? wire::plain::copy(*input) : Json(nullptr), {}};
  }
  if (kind == "tool_result") {
    ToolResultBlock result;
    result.tool_call_id = text_of(tool_use_id);
    if (content != nullptr && content->is_string()) {
      result.content.emplace_back(TextBlock{content->get<std::string>()});
    } else if (content != nullptr) {
      // The shared converter takes an optional Json, so it needs a copy of its own; it also
      // handles the nested blocks.
      result.content = tool_result_content_to_blocks(wire::plain::copy(*content));
    }
    result.is_error = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    return result;
  }
  if (kind == "thinking") {
    ReasoningBlock reasoning;
    if (const std::string* reasoning_text = thinking ? thinking : text) {
      reasoning.text = *reasoning_text;
    }
    if (signature) reasoning.encrypted = *signature;
    return reasoning;
  }
  // Images and documents need the record for their source and extra members, and unfamiliar types
  // need it to be written back.
  return std::nullopt;
}

}  // namespace

bool plain_content_to_blocks(wire::plain::Ctx& ctx, const Json& value,
                             std::vector<ContentBlock>& out) {
  // Clearing first lets the caller reuse the vector. After a false result it may hold the blocks
  // before the unreadable one and must not be used as the content.
  out.clear();
  if (value.is_string()) {
    out.emplace_back(TextBlock{value.get<std::string>()});
    return true;
  }
  if (!value.is_array()) {
    out.emplace_back(UnknownBlock{wire::plain::copy(value)});
    return true;
  }
  const auto& elements = value.get_ref<const Json::array_t&>();
  out.reserve(elements.size());
  for (const Json& element : elements) {
    if (auto block = plain_block(element)) {
      out.push_back(std::move(*block));
      continue;
    }
    AnthropicContentBlock record;
    // One unreadable element fails the whole list, because a partial list would differ from what
    // the record path gives.
    if (!wire::plain::read(ctx, element, record)) return false;
    out.push_back(content_block_to_neutral(record));
  }
  return true;
}

std::vector<ContentBlock> system_to_blocks(const std::optional<AnthropicSystem>& system) {
  if (!system) return {};
  // The two content values have the same forms.
  return std::visit([](const auto& form) { return content_to_blocks(AnthropicContent(form)); },
                    static_cast<const AnthropicSystem::variant&>(*system));
}

namespace response {

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(Json body) {
  auto read = AnthropicMessagesResponse::deserialize(body);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  AnthropicMessagesResponse& message = *read;
  std::optional<Usage> usage = usage_to_neutral(message.usage);
  std::optional<FinishReason> reason;
  // An absent reason stays unset; Unknown is kept for a reason that was sent but has no match.
  if (message.stop_reason) reason = finish_reason_from_stop_reason(*message.stop_reason);

  std::vector<BridgeStreamEvent> events;
  // Room for four framing events plus a start, a delta and a stop for each block: two blocks give
  // 4 + 3 * 2 = 10. It is only a reservation, so another number of events does no harm.
  events.reserve(4 + 3 * message.content.size());
  events.emplace_back(ResponseStart{message.id, message.model, {}});
  MessageStart start;
  // A missing or unrecognized role counts as assistant: "critic" becomes assistant, while "system"
  // is kept.
  start.role = message.role ? parse_role(*message.role).value_or(Role::Assistant) : Role::Assistant;
  // The fallback id is used only here; the ResponseStart above passes a missing id on as missing.
  start.id = message.id.value_or("anthropic_message");
  events.emplace_back(std::move(start));
  std::uint64_t index = 0;
  for (const auto& block : message.content) {
    // The index is the block's position in the content, counted from 0, and its events carry it in
    // the stream.
    neutral::stream::push_block_events(events, index++, content_block_to_neutral(block));
  }
  // The usage goes into both closing events, so a consumer that looks at just one of them still
  // gets the counts.
  events.emplace_back(Finish{reason, usage, {}});
  events.emplace_back(Done{usage, {}});
  return events;
}

}  // namespace response

}  // namespace qb::api_bridge::anthropic_messages
