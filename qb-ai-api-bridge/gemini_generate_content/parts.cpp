/*
 * Converts neutral content blocks to Gemini parts and back, and maps finish reasons and token
 * counts. Writing runs from the public overloads into shared templates that visit the block's
 * alternative, so copied and given-up blocks follow one path. Reading tests a part's members in a
 * fixed order and falls back to an unknown block that holds the whole part, which the writer puts
 * out again unchanged. No state is kept between calls.
 */
#include "qb-ai-api-bridge/gemini_generate_content/parts.h"

#include <string>
#include <utility>

#include "qb-ai-api-bridge/openai/content_blocks.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content {

using json::Json;
using neutral::ContentBlock;
using neutral::Extensions;
using neutral::FileBlock;
using neutral::FinishReason;
using neutral::ImageBlock;
using neutral::ReasoningBlock;
using neutral::take;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::ToolResultBlock;
using neutral::UnknownBlock;
using neutral::Usage;

// Presence decides, not type: {"thoughtSignature":7,"thought_signature":"s"} yields the 7, which
// the callers here then refuse without trying the second spelling.
const Json* member(const Json& obj, std::string_view camel, std::string_view snake) {
  if (const Json* v = json::find_member(obj, camel)) return v;
  return json::find_member(obj, snake);
}

namespace content {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

Json media_object(std::string_view kind, std::string_view mime_type, std::string_view value_key,
                  std::string_view value) {
  Json inner = json::object_with_room(2);
  json::append_member(inner, "mimeType", mime_type);
  json::append_member(inner, value_key, value);
  Json part = json::object_with_room(1);
  json::append_member(part, kind, std::move(inner));
  return part;
}

// The part of an image or file: a link as fileData (a base64 data URL inline), else the data
// inline, else {}.
Json media_part(const std::optional<std::string>& media_type, const std::optional<std::string>& url,
                const std::optional<std::string>& data) {
  // The fallback is for an absent media type; one that is present but empty is written as "".
  std::string_view mime = media_type ? std::string_view(*media_type) : kOctetStream;
  if (url) {
    // The data URL's own media type goes before the block's. "data:;base64,AA" names none, so a
    // block marked image/png supplies it.
    if (auto inline_url = openai::content::base64_data_url(*url)) {
      return media_object("inlineData",
                          inline_url->media_type.empty() ? mime : inline_url->media_type, "data",
                          inline_url->payload);
    }
    return media_object("fileData", mime, "fileUri", *url);
  }
  if (data) return media_object("inlineData", mime, "data", *data);
  return Json::object();
}

template <class Block>
Json reasoning_part(Block& block) {
  Json part = json::object_with_room(3);
  json::append_member(part, "thought", true);
  // Absent text leaves the member out, while empty text is still written as "".
  if (block.text) json::append_member(part, "text", take(*block.text));
  if (block.encrypted) json::append_member(part, "thoughtSignature", take(*block.encrypted));
  return part;
}

std::optional<std::string_view> signature_in(const Extensions& extensions, std::string_view key) {
  auto it = extensions.find(key);
  if (it == extensions.end()) return std::nullopt;
  // get_ptr answers nullptr for another JSON type, where get would throw.
  const auto* text = it->second.get_ptr<const std::string*>();
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

// Missing, wrongly typed and empty values all become no value, so a thought with "text":"" reads
// back as reasoning without text.
std::optional<std::string> non_empty_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Rules 3 and 4 of the part reader: inline data and file data.
ContentBlock media_block(const Json& inner, bool inline_data) {
  // The inner value need not be an object: for {"inlineData":5} the lookups find nothing and a
  // file block with no fields set comes out.
  std::optional<std::string> mime;
  if (const Json* m = member(inner, "mimeType", "mime_type"); m != nullptr && m->is_string()) {
    mime = m->get<std::string>();
  }
  std::optional<std::string> value;
  const Json* v =
      inline_data ? json::find_member(inner, "data") : member(inner, "fileUri", "file_uri");
  if (v != nullptr && v->is_string()) value = v->get<std::string>();
  // Decided while mime still holds its value, since it is moved into the block below. The test is
  // case-sensitive: "image/" alone counts as an image, "IMAGE/PNG" as a file.
  bool image = mime && mime->size() >= 6 && mime->starts_with("image/");
  if (image) {
    ImageBlock block;
    block.media_type = std::move(mime);
    (inline_data ? block.data : block.url) = std::move(value);
    return block;
  }
  FileBlock block;
  block.media_type = std::move(mime);
  (inline_data ? block.data : block.url) = std::move(value);
  return block;
}

}  // namespace

// The signature is read after id, name and args have been moved from, so the view must not point
// into any of them.
Json function_call_part(std::string id, std::string name, Json args,
                        std::optional<std::string_view> signature) {
  Json call = json::object_with_room(3);
  if (!id.empty()) json::append_member(call, "id", std::move(id));
  json::append_member(call, "name", std::move(name));
  json::append_member(call, "args", std::move(args));
  Json part = json::object_with_room(2);
  json::append_member(part, "functionCall", std::move(call));
  json::append_member(part, "thoughtSignature",
                      signature && !signature->empty() ? *signature : kSkipThoughtSignature);
  return part;
}

namespace {

// The text blocks of a tool result joined by "\n"; a lone text block's text is taken as it is.
template <class Content>
std::string response_text(Content& content) {
  if (auto* lone = lone_text(content)) return take(lone->text);
  std::string text;
  // A flag rather than text.empty() marks the first block, so an empty first text still gets its
  // separator: "" and "b" give "\nb".
  bool first = true;
  for (const auto& block : content) {
    const auto* t = std::get_if<TextBlock>(&block);
    if (t == nullptr) continue;
    if (!first) text.push_back('\n');
    text.append(t->text);
    first = false;
  }
  return text;
}

Json response_part(std::string id, std::optional<std::string_view> name, std::string text,
                   bool is_error) {
  // Both members are written even for empty text and a false flag; id and name are the ones that
  // may be left out.
  Json response = json::object_with_room(2);
  json::append_member(response, "content", std::move(text));
  json::append_member(response, "is_error", is_error);
  Json inner = json::object_with_room(3);
  if (!id.empty()) json::append_member(inner, "id", std::move(id));
  if (name && !name->empty()) json::append_member(inner, "name", *name);
  json::append_member(inner, "response", std::move(response));
  Json part = json::object_with_room(1);
  json::append_member(part, "functionResponse", std::move(inner));
  return part;
}

}  // namespace

Json function_response_part(std::optional<std::string_view> id,
                            std::optional<std::string_view> name,
                            const std::vector<ContentBlock>& content, bool is_error) {
  // An absent id becomes "", which the builder leaves out just like an empty one.
  return response_part(std::string(id.value_or("")), name, response_text(content), is_error);
}

Json function_response_part(const ToolResultBlock& result, std::optional<std::string_view> name) {
  return response_part(result.tool_call_id, name, response_text(result.content), result.is_error);
}

Json function_response_part(ToolResultBlock&& result, std::optional<std::string_view> name) {
  // The id and the content are separate members, so moving one does not disturb reading the other,
  // whichever argument is evaluated first.
  return response_part(std::move(result.tool_call_id), name, response_text(result.content),
                       result.is_error);
}

std::optional<std::string_view> extension_thought_signature(const Extensions* extensions) {
  if (extensions == nullptr || extensions->empty()) return std::nullopt;
  // The first spelling shadows the second even when its value is unusable: with
  // "thoughtSignature":1 and "thought_signature":"s" the result is none.
  if (extensions->contains("thoughtSignature")) {
    return signature_in(*extensions, "thoughtSignature");
  }
  return signature_in(*extensions, "thought_signature");
}

namespace {

template <class Block>
Json part_of(Block& block) {
  // The alternative is bound by reference, so a const block gives a const b and a given-up block a
  // mutable one. remove_cvref_t drops that difference for the type tests.
  return std::visit(
      [](auto& b) -> Json {
        using B = std::remove_cvref_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          Json part = json::object_with_room(1);
          json::append_member(part, "text", take(b.text));
          return part;
        } else if constexpr (std::is_same_v<B, ImageBlock> || std::is_same_v<B, FileBlock>) {
          return media_part(b.media_type, b.url, b.data);
        } else if constexpr (std::is_same_v<B, ToolCallBlock>) {
          // The signature view points into b.extensions, which is not taken from, so it stays
          // valid while the other fields are given up.
          return function_call_part(take(b.id), take(b.name), take(b.arguments),
                                    extension_thought_signature(&b.extensions));
        } else if constexpr (std::is_same_v<B, ToolResultBlock>) {
          // No name is passed, so a tool result written along this path has no "name" member.
          return function_response_part(take(b), std::nullopt);
        } else if constexpr (std::is_same_v<B, ReasoningBlock>) {
          return reasoning_part(b);
        } else {
          // The raw value goes out as it is, even when it is a string or another non-object.
          return take(b.raw);
        }
      },
      alternatives(block));
}

template <class Blocks>
Json parts_of(Blocks& blocks) {
  // Created as an array explicitly: a default Json is null, on which get_ref to an array throws,
  // and an empty block list must still give [].
  Json parts(Json::value_t::array);
  parts.get_ref<Json::array_t&>().reserve(blocks.size());
  for (auto& block : blocks) parts.push_back(part_of(block));
  return parts;
}

}  // namespace

Json block_to_part(const ContentBlock& block) {
  return part_of(block);
}

Json block_to_part(ContentBlock&& block) {
  // Inside the function the parameter is a non-const lvalue, so the template is deduced with a
  // mutable block and its values can be taken over.
  return part_of(block);
}

Json blocks_to_parts(const std::vector<ContentBlock>& blocks) {
  return parts_of(blocks);
}

Json blocks_to_parts(std::vector<ContentBlock>&& blocks) {
  return parts_of(blocks);
}

// The first matching rule decides, so a part with several known members still becomes one block.
// Reordering the checks would change what such parts turn into; "thought" has to come before
// "text", or thoughts would be read as plain answers.
ContentBlock part_to_block(const Json& part) {
  if (!part.is_object()) return UnknownBlock{part};
  const Json* thought = json::find_member(part, "thought");
  const Json* signature = member(part, "thoughtSignature", "thought_signature");
  // The value must be the boolean true. With false the later rules apply, and a signature beside
  // plain text is then dropped.
  if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
    return ReasoningBlock{
        non_empty_string(json::find_member(part, "text")), non_empty_string(signature), {}};
  }
  // An empty string is still a text block; a "text" of another type falls through to the rules
  // below.
  if (const Json* text = json::find_member(part, "text"); text != nullptr && text->is_string()) {
    return TextBlock{text->get<std::string>()};
  }
  if (const Json* inline_data = member(part, "inlineData", "inline_data")) {
    return media_block(*inline_data, true);
  }
  if (const Json* file_data = member(part, "fileData", "file_data")) {
    return media_block(*file_data, false);
  }
  if (const Json* call = member(part, "functionCall", "function_call")) {
    return tool_call_block(part, *call);
  }
  return UnknownBlock{part};
}

ToolCallBlock tool_call_block(const Json& part, const Json& call) {
  ToolCallBlock block;
  // Stored under the camel-case key whichever spelling was read, which is the key
  // extension_thought_signature checks first when the call is written back.
  if (auto sig = non_empty_string(member(part, "thoughtSignature", "thought_signature"))) {
    block.extensions.emplace("thoughtSignature", std::move(*sig));
  }
  block.name = wire::string_member(call, "name").value_or("");
  block.id = function_call_id(call);
  const Json* args = json::find_member(call, "args");
  // Absent arguments become {}, but an explicit null is kept as null.
  block.arguments = args != nullptr ? *args : Json::object();
  return block;
}

std::vector<ContentBlock> parts_to_blocks(const Json& part) {
  std::vector<ContentBlock> blocks;
  blocks.push_back(part_to_block(part));
  return blocks;
}

std::string function_call_id(const Json& call) {
  if (auto id = wire::string_member(call, "id")) return std::move(*id);
  // Two calls of the same function without ids get the same id here; unique_call_id is the one
  // that tells them apart.
  return wire::string_member(call, "name").value_or("");
}

// Nothing is recorded here: the caller must make taken report each returned id before asking for
// the next. An explicit id is returned without consulting taken, so repeated explicit ids stay
// repeated.
std::string unique_call_id(const Json& call, const std::function<bool(std::string_view)>& taken) {
  if (auto id = wire::string_member(call, "id")) return std::move(*id);
  std::string base = wire::string_member(call, "name").value_or("");
  if (!taken(base)) return base;
  // The bare name counts as the first, so numbering starts at 2: with "f" and "f_2" held, n = 2 is
  // refused and "f_3" is returned. The loop ends only when taken answers false.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace content

namespace mapping {

FinishReason finish_reason_from_gemini(std::string_view reason) {
  if (reason == "STOP") return FinishReason::Stop;
  if (reason == "MAX_TOKENS") return FinishReason::Length;
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" ||
      reason == "PROHIBITED_CONTENT" || reason == "SPII") {
    return FinishReason::ContentFilter;
  }
  if (reason == "MALFORMED_FUNCTION_CALL") return FinishReason::Error;
  return FinishReason::Unknown;
}

// Not the inverse of the reader: ToolCall is written as "STOP" and reads back as Stop, while Error
// is written as "OTHER" and reads back as Unknown.
std::string_view finish_reason_to_gemini(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
    case FinishReason::ToolCall:
      return "STOP";
    case FinishReason::Length:
      return "MAX_TOKENS";
    case FinishReason::ContentFilter:
      return "SAFETY";
    case FinishReason::Error:
      return "OTHER";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators.
    case FinishReason::Unknown:
      break;
  }
  return "FINISH_REASON_UNSPECIFIED";
}

Json usage_metadata(const Usage& usage) {
  Json out = json::object_with_room(3);
  // Tests whether a count is present, not whether it is non-zero, so a count of 0 is written.
  if (usage.input_tokens) out["promptTokenCount"] = *usage.input_tokens;
  if (usage.output_tokens) out["candidatesTokenCount"] = *usage.output_tokens;
  if (usage.total_tokens) out["totalTokenCount"] = *usage.total_tokens;
  return out;
}

std::optional<Usage> read_usage_metadata(const Json& body) {
  const Json* metadata = json::find_member(body, "usageMetadata");
  // Only a missing member gives none. A present one of the wrong type, such as "x", gives a Usage
  // without counts.
  if (metadata == nullptr) return std::nullopt;
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Json* v = json::find_member(*metadata, key);
    // Counts are judged one by one, so a refused -1 does not discard its neighbours.
    return v == nullptr ? std::nullopt : wire::non_negative_integer(*v);
  };
  // Filled by position, so the order must stay input, output, total.
  return Usage{count("promptTokenCount"), count("candidatesTokenCount"), count("totalTokenCount")};
}

}  // namespace mapping

}  // namespace qb::api_bridge::gemini_generate_content
