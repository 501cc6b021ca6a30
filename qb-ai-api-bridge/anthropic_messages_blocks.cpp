/*
 * Converts Anthropic content values, system values and whole response bodies into neutral blocks
 * and events. content_block_to_neutral is the centre: message content, system values, tool-result
 * elements that can be read and response content pass through it. It and
 * tool_result_content_to_blocks call each other, which is how nested tool results are followed.
 * decode_response reads the body first, then emits the events in a fixed order around the
 * converted blocks. Apart from a body that cannot be read, odd input does not fail: it leaves
 * fields empty or ends up in an unknown block.
 */
#include "qb-ai-api-bridge/anthropic_messages_blocks.h"

#include <limits>
#include <utility>

#include "qb-ai-api-bridge/stream.h"
#include "qb-ai-api-bridge/wire_read.h"

namespace qb::api_bridge::anthropic_messages {

namespace {

// The string under `key`, else (only when `key` is missing) under `fallback`.
std::optional<std::string> url_of(const Json& source, std::string_view fallback) {
  // Presence decides here, not type: {"url":5,"image_url":"x"} gives no URL at all, because the
  // number under "url" still blocks the fallback.
  if (json::find_member(source, "url") != nullptr) return wire::string_member(source, "url");
  return wire::string_member(source, fallback);
}

// The first of the candidates that exists decides the file name.
std::optional<std::string> document_filename(const AnthropicContentBlock& block) {
  for (std::string_view key : {"title", "filename"}) {
    if (auto it = block.extra.find(key); it != block.extra.end()) {
      if (it->second.is_string()) return it->second.get<std::string>();
      // A title of 3 ends the search with no name, even when "filename" holds a string. block.name
      // is reached only when both keys are absent.
      return std::nullopt;
    }
  }
  return block.name;
}

// The match is exact. A reason not listed, such as "refusal", becomes Unknown, which differs from
// a missing stop_reason: decode_response leaves that one empty.
FinishReason finish_reason_of(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return FinishReason::Stop;
  if (stop_reason == "max_tokens") return FinishReason::Length;
  if (stop_reason == "tool_use") return FinishReason::ToolCall;
  return FinishReason::Unknown;
}

// Counts from outside may be as large as the type allows: a sum stops at the largest count
// instead of wrapping to a small one.
std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  // The test runs before the addition because the sum itself could wrap. The subtraction cannot,
  // since b is at most the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Usage usage_of(const AnthropicUsage& usage) {
  Usage out;
  // Cache counts are folded into the input count, so 10 input and 5 cache-read tokens give 15.
  // Without input_tokens they are dropped, as a cache count alone would pass for the full input.
  if (usage.input_tokens) {
    out.input_tokens =
        add_counts(add_counts(*usage.input_tokens, usage.cache_creation_input_tokens.value_or(0)),
                   usage.cache_read_input_tokens.value_or(0));
  }
  out.output_tokens = usage.output_tokens;
  // A total needs both sides; with one missing it stays empty instead of reporting a partial sum.
  if (out.input_tokens && out.output_tokens) {
    out.total_tokens = add_counts(*out.input_tokens, *out.output_tokens);
  }
  return out;
}

}  // namespace

ImageBlock read_image_source(const std::optional<Json>& source) {
  ImageBlock out;
  // A missing or non-object source yields an empty block, so the caller still produces an image,
  // only without details.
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
  if (auto file_id = wire::string_member(*source, "file_id"))
    out.extensions.emplace("file_id", *file_id);
  return out;
}

std::vector<ContentBlock> tool_result_content_to_blocks(const std::optional<Json>& content) {
  std::vector<ContentBlock> out;
  // Missing and null content both mean no blocks, whereas an empty string gives one text block
  // with empty text.
  if (!content || content->is_null()) return out;
  if (content->is_string()) {
    out.emplace_back(TextBlock{content->get<std::string>()});
  } else if (content->is_array()) {
    for (const auto& element : *content) {
      std::optional<AnthropicContentBlock> block;
      if (element.is_object()) {
        // An object that cannot be read, such as {"x":1} with no "type", leaves `block` empty and
        // does not fail the whole result.
        if (auto read = AnthropicContentBlock::deserialize(element)) block = std::move(*read);
      }
      // Each element gives exactly one block, so order and count are kept. A bare string inside
      // the array becomes an unknown block; only a string that is the whole content becomes text.
      out.push_back(block ? content_block_to_neutral(*block) : ContentBlock(UnknownBlock{element}));
    }
  } else {
    out.emplace_back(UnknownBlock{*content});
  }
  return out;
}

ContentBlock content_block_to_neutral(const AnthropicContentBlock& block) {
  const std::string& type = block.type;
  if (type == "text") return TextBlock{block.text.value_or(std::string())};
  if (type == "image") return read_image_source(block.source);
  if (type == "document") {
    FileBlock file = read_document_source(block.source);
    file.filename = document_filename(block);
    return file;
  }
  if (type == "tool_use") {
    // Missing id and name become empty strings, and missing input becomes JSON null, which stays
    // distinct from an empty object.
    return ToolCallBlock{block.id.value_or(std::string()),
                         block.name.value_or(std::string()),
                         block.input.value_or(Json(nullptr)),
                         {}};
  }
  if (type == "tool_result") {
    ToolResultBlock result;
    result.tool_call_id = block.tool_use_id.value_or(std::string());
    result.content = tool_result_content_to_blocks(block.content);
    // Only a real boolean counts. A value such as "yes" leaves is_error as it was
    // default-constructed.
    if (auto it = block.extra.find("is_error");
        it != block.extra.end() && it->second.is_boolean()) {
      result.is_error = it->second.get<bool>();
    }
    return result;
  }
  if (type == "thinking") {
    ReasoningBlock reasoning;
    // "thinking" wins when both fields are present; "text" is only the fallback.
    reasoning.text = block.thinking ? block.thinking : block.text;
    reasoning.encrypted = block.signature;
    return reasoning;
  }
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
  // std::get throws on any other alternative, so this line relies on the two checks above having
  // taken the string and block-list forms.
  return {UnknownBlock{std::get<Json>(content)}};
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
  // Returning before any event is built means the caller gets either the full list or an error,
  // never a partial list.
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  AnthropicMessagesResponse& message = *read;
  std::optional<Usage> usage;
  if (message.usage) usage = usage_of(*message.usage);
  std::optional<FinishReason> reason;
  if (message.stop_reason) reason = finish_reason_of(*message.stop_reason);

  std::vector<BridgeStreamEvent> events;
  // Four framing events plus three per block, for instance start, delta and stop for a text block:
  // two such blocks make ten.
  events.reserve(4 + 3 * message.content.size());
  events.emplace_back(ResponseStart{message.id, message.model, {}});
  MessageStart start;
  // A missing role and one that parse_role rejects both fall back to Assistant.
  start.role = message.role ? parse_role(*message.role).value_or(Role::Assistant) : Role::Assistant;
  // The placeholder id goes only into MessageStart; ResponseStart above keeps a missing id empty.
  start.id = message.id.value_or("anthropic_message");
  events.emplace_back(std::move(start));
  std::uint64_t index = 0;
  for (const auto& block : message.content) {
    // The index advances for unknown blocks too, so it equals the block's position in the content
    // array.
    stream::push_block_events(events, index++, content_block_to_neutral(block));
  }
  events.emplace_back(Finish{reason, usage, {}});
  events.emplace_back(Done{usage, {}});
  return events;
}

}  // namespace response

}  // namespace qb::api_bridge::anthropic_messages
