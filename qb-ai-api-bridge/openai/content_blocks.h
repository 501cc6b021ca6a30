#pragma once

// Conversions of single neutral blocks into OpenAI-shaped values.

#include <optional>
#include <string>
#include <string_view>

#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/openai/content.h"

namespace qb::api_bridge::openai::content {

// One URL for an image: a source starting with "data:", "http://" or "https://" (case-sensitive)
// as it is; else, with a media type, a base64 data URL of the source; else the source.
std::string image_url_from_source(const std::optional<std::string>& media_type,
                                  std::string_view source);

// A base64 data URL ("data:<media type>[;...];base64,<payload>") split into its media type and
// payload, both views into `url`; none for any other text (a data URL that is not base64 has no
// inline form).
struct DataUrl {
  std::string_view media_type;
  std::string_view payload;
};
std::optional<DataUrl> base64_data_url(std::string_view url);

// An assistant output part: a text block as "output_text"; an unknown block holding a part as
// that part; anything else as a part of type "unknown" carrying the value under "raw".
OpenAiContentPart block_to_output_part(const neutral::ContentBlock& block);

}  // namespace qb::api_bridge::openai::content
