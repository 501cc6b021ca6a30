/*
 * Converts single values between neutral and OpenAI form: image sources to URLs, data URLs to
 * their pieces, and blocks to assistant output parts.
 */
#include "qb-ai-api-bridge/openai/content_blocks.h"

namespace qb::api_bridge::openai::content {

using neutral::ContentBlock;
using neutral::TextBlock;
using neutral::UnknownBlock;

std::string image_url_from_source(const std::optional<std::string>& media_type,
                                  std::string_view source) {
  // Without a media type no data URL can be built, so the source goes out unchanged.
  if (source.starts_with("data:") || source.starts_with("http://") ||
      source.starts_with("https://") || !media_type) {
    return std::string(source);
  }
  std::string url = "data:";
  url.append(*media_type).append(";base64,").append(source);
  return url;
}

std::optional<DataUrl> base64_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  // The first comma ends the header, so later commas belong to the payload.
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  std::string_view media_type = header.substr(0, header.find(';'));
  bool base64 = false;
  // Walks the parameters after the media type: "image/png;charset=x;base64" yields "charset=x",
  // then "base64". The match is exact and may come at any position.
  for (std::size_t at = header.find(';'); at != std::string_view::npos;) {
    std::size_t next = header.find(';', at + 1);
    std::string_view param =
        header.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    if (param == "base64") base64 = true;
    at = next;
  }
  if (!base64) return std::nullopt;
  return DataUrl{media_type, rest.substr(comma + 1)};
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
      // An object that cannot be read as a part, such as {"type":3}, falls through and is wrapped
      // under "raw".
      if (auto read = OpenAiContentPart::deserialize(unknown->raw)) return std::move(*read);
    }
    part.extra.emplace("raw", unknown->raw);
    return part;
  }
  part.extra.emplace("raw", serialize(block));
  return part;
}

}  // namespace qb::api_bridge::openai::content
