/*
 * Sorts a block's text into link or inline data by its prefix alone, after trimming. Both public
 * functions trim first, so leading white space cannot hide a "data:" prefix, and only texts with
 * that prefix reach the header parser.
 */
#include "server/preview/pages/data_url.h"

#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::server::preview::pages::data_url {
namespace {

constexpr std::string_view kDataPrefix = "data:";

bool is_base64_marker(std::string_view piece) {
  return piece.size() == 6 && text::ascii_lower(piece) == "base64";
}

// The caller must have checked the prefix, which is cut off here unseen.
std::optional<InlineData> read_data_url(std::string_view url) {
  const std::string_view rest = url.substr(kDataPrefix.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  bool base64 = false;
  bool first_item = true;
  std::optional<std::string> media_type;
  // For "image/png;charset=utf-8;base64" the first piece becomes the media type, the second is
  // ignored and the third sets the flag. Empty pieces are skipped and the marker does not count as
  // the first item, so "base64;image/png" still names image/png.
  while (true) {
    const auto semicolon = header.find(';');
    const std::string_view piece = header.substr(0, semicolon);
    if (!piece.empty()) {
      if (is_base64_marker(piece)) {
        base64 = true;
      } else if (!media_type && first_item && piece.find('=') == std::string_view::npos) {
        media_type = std::string(piece);
      }
      // Only the first item may name the media type; a parameter there means "text/plain" by
      // default, which is no media type of its own.
      if (!is_base64_marker(piece)) first_item = false;
    }
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  if (!base64) return std::nullopt;
  // Only the first comma separates; later ones stay in the payload.
  return InlineData{std::string(rest.substr(comma + 1)), std::move(media_type)};
}

}  // namespace

std::optional<std::string> non_data_url(std::optional<std::string_view> text) {
  auto trimmed = text::non_blank(text);
  if (!trimmed || trimmed->starts_with(kDataPrefix)) return std::nullopt;
  return trimmed;
}

std::optional<InlineData> inline_base64_data(std::optional<std::string_view> text) {
  auto trimmed = text::non_blank(text);
  if (!trimmed) return std::nullopt;
  if (trimmed->starts_with(kDataPrefix)) return read_data_url(*trimmed);
  if (trimmed->starts_with("http://") || trimmed->starts_with("https://")) return std::nullopt;
  return InlineData{std::move(*trimmed), std::nullopt};
}

}  // namespace qb::server::preview::pages::data_url
