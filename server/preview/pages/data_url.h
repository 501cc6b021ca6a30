#pragma once

// Inline data and links of the image and file blocks that the local agent API turns into prompt
// content: whether a block carries base64 data (bare, or as a base64 data URL) and whether it
// carries a link that is not a data URL. Pure text operations: the payload is never decoded.

#include <optional>
#include <string>
#include <string_view>

namespace qb::server::preview::pages::data_url {

struct InlineData {
  // Everything after the first comma of a data URL, or the whole trimmed text.
  std::string payload;
  // The media type a data URL names; absent for bare data or a header without one.
  std::optional<std::string> media_type;

  bool operator==(const InlineData&) const = default;
};

// The trimmed text, unless it is absent, blank or starts with "data:" (case-sensitive).
std::optional<std::string> non_data_url(std::optional<std::string_view> text);

// The inline base64 data of a block's "data" or "url" member. A "data:" text is read as a data
// URL and gives something only when its header holds the "base64" marker (any ASCII case); an
// "http://" or "https://" text gives nothing; any other non-blank text is the payload itself.
// A header whose first item is a parameter ("charset=utf-8;base64") names no media type.
std::optional<InlineData> inline_base64_data(std::optional<std::string_view> text);

}  // namespace qb::server::preview::pages::data_url
