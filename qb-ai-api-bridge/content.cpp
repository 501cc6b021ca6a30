/*
 * Labels bare image data as a data URL and writes a neutral content block as an OpenAI output
 * part, working on the arguments alone.
 */
#include "qb-ai-api-bridge/content.h"

namespace qb::api_bridge::content {

std::string image_url_from_source(const std::optional<std::string>& media_type,
                                  std::string_view source) {
  // With media type "image/png", the source "AA" becomes "data:image/png;base64,AA"; without a
  // media type it cannot be labelled and is returned as it is.
  if (source.starts_with("data:") || source.starts_with("http://") ||
      source.starts_with("https://") || !media_type) {
    return std::string(source);
  }
  std::string url = "data:";
  url.append(*media_type).append(";base64,").append(source);
  return url;
}

OpenAiContentPart block_to_output_part(const ContentBlock& block) {
  OpenAiContentPart part;
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    part.type = "output_text";
    part.text = text->text;
    return part;
  }
  part.type = "unknown";
  if (const auto* unknown = std::get_if<UnknownBlock>(&block)) {
    if (unknown->raw.is_object()) {
      // When this read fails, control falls through and the raw value is kept under "raw".
      if (auto read = OpenAiContentPart::deserialize(unknown->raw)) return std::move(*read);
    }
    part.extra.emplace("raw", unknown->raw);
    return part;
  }
  part.extra.emplace("raw", serialize(block));
  return part;
}

}  // namespace qb::api_bridge::content
