#pragma once

// The content of OpenAI-shaped messages (Chat Completions and Responses): a string, a list of
// typed parts, null or any other value. Parts keep every key they do not name in `extra`, so
// content read and written again loses nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::openai {

// The "image_url" of a part: read from a string or from an object with "url" (else
// "image_url"); always written as an object.
struct OpenAiImageUrl {
  std::string url;
  std::optional<std::string> detail;
  wire::Extra extra;
  bool operator==(const OpenAiImageUrl&) const = default;

  // The reading rule of the "image_url" key; false with the error text.
  static bool deserialize(const json::Json& value, OpenAiImageUrl& out, std::string& error);
  json::Json serialize() const;
};

// One element of a content list: the union of the keys Chat Completions and Responses use.
struct OpenAiContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<OpenAiImageUrl> image_url;
  std::optional<std::string> input_text;
  std::optional<std::string> output_text;
  std::optional<json::Json> input_image;
  std::optional<json::Json> file;
  std::optional<std::string> refusal;
  wire::Extra extra;
  bool operator==(const OpenAiContentPart&) const = default;

  static std::expected<OpenAiContentPart, std::string> deserialize(const json::Json& value);
  json::Json serialize() const;
};

// Message content, read as the first form that fits: a string, a list of parts, null, or any
// other value held unchanged. Reading it never fails.
struct OpenAiContent
    : std::variant<std::string, std::vector<OpenAiContentPart>, std::monostate, json::Json> {
  using variant::variant;
  bool operator==(const OpenAiContent& other) const {
    return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
  }

  static OpenAiContent deserialize(const json::Json& value);
  json::Json serialize() const;
};

namespace content {

// The neutral blocks of content: none for absent or null, one text block for a string, one block
// per part, one unknown block holding any other value.
std::vector<neutral::ContentBlock> to_blocks(const std::optional<OpenAiContent>& content);
// The same, taking a lone text or an unknown value over rather than copying it.
std::vector<neutral::ContentBlock> to_blocks(std::optional<OpenAiContent>&& content);
// One block per part, each by its exact "type".
std::vector<neutral::ContentBlock> parts_to_blocks(const std::vector<OpenAiContentPart>& parts);
// The blocks of a content value read straight from it, without the content record, when it is
// null (none), a string (its text) or a list of text parts: objects whose "type" is "text",
// "input_text" or "output_text", whose texts and "refusal" are strings or null and that carry
// no "image_url". Any other value gives none, and the caller reads it as OpenAiContent; where
// this gives blocks, to_blocks gives the same for the content read from the value.
std::optional<std::vector<neutral::ContentBlock>> plain_text_blocks(const json::Json& value);
// The blocks of a content value: plain_text_blocks where it reads the value, else to_blocks of
// the value read as OpenAiContent (which `ctx` notes when the direct read is unsure of it).
std::vector<neutral::ContentBlock> content_blocks(wire::plain::Ctx& ctx, const json::Json& value);

// The part names a writer uses: chat ("text", "image_url", "file") or Responses ("input_text",
// "input_image", "input_file").
enum class PartStyle : std::uint8_t { Chat, Responses };

// One part per block: text, images and files in the style's form; an unknown block holding a
// part as that part; anything else as a part of type "unknown" carrying the value under "raw".
OpenAiContentPart block_to_part(const neutral::ContentBlock& block, PartStyle style);
std::vector<OpenAiContentPart> blocks_to_parts(const std::vector<neutral::ContentBlock>& blocks,
                                               PartStyle style);

}  // namespace content

}  // namespace qb::api_bridge::openai

template <>
struct qb::json::Describe<qb::api_bridge::openai::OpenAiImageUrl> {
  using T = qb::api_bridge::openai::OpenAiImageUrl;
  static bool read(const json::Json& value, T& out, std::string& error) {
    return T::deserialize(value, out, error);
  }
  static json::Json write(const T& value) { return value.serialize(); }
};
template <>
struct qb::json::Describe<qb::api_bridge::openai::OpenAiContentPart> {
  using T = qb::api_bridge::openai::OpenAiContentPart;
  static constexpr std::string_view name = "OpenAiContentPart";
  static constexpr auto fields = std::tuple{
      field("type", &T::type),
      optional_field("text", &T::text),
      optional_field("image_url", &T::image_url),
      optional_field("input_text", &T::input_text),
      optional_field("output_text", &T::output_text),
      optional_field("input_image", &T::input_image),
      optional_field("file", &T::file),
      optional_field("refusal", &T::refusal),
  };
  static constexpr auto extra = &T::extra;
};
template <>
struct qb::json::Describe<qb::api_bridge::openai::OpenAiContent> {
  static constexpr std::string_view name = "OpenAiContent";
  static constexpr bool untagged = true;
};
