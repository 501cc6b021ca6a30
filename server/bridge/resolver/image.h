#pragma once

// The images the resolver works on and how an image part of a request becomes one. Only inline
// data is read: base64 (canonical, with or without its "=" padding) or a base64 data URL; a
// remote URL is never fetched.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/bridge/resolver/target.h"

namespace qb::server::bridge::resolver {

// Used when neither a data URL nor the part names a media type.
inline constexpr std::string_view kDefaultImageMediaType = "image/png";

// Image bytes and their media type. `make` checks both; an image rebuilt from a stored copy
// takes the stored values as they are.
struct DecodedImage {
  std::string data;
  std::string media_type;  // trimmed, ASCII lower case, beginning with "image/"

  // 422 "unsupported image media type '<type>'" for a type not beginning with "image/"
  // (checked first), 422 "image data is empty" for no bytes.
  static std::expected<DecodedImage, ImageResolverError> make(std::string data,
                                                              std::string_view media_type);
  std::size_t size() const { return data.size(); }
  bool operator==(const DecodedImage&) const = default;
};

// The bytes of trimmed base64 text: with canonical "=" padding, or without any padding; the
// unused bits of the last character must be zero. 422 "image data is not valid base64: ...".
std::expected<std::string, ImageResolverError> decode_base64_image(std::string_view text);

// A "data:<type>[;...];base64,<payload>" URL (the marker in any letter case). Its own media
// type, else `fallback` when given (even empty), else image/png.
std::expected<DecodedImage, ImageResolverError> parse_data_url(
    std::string_view url, std::optional<std::string_view> fallback);

// The image of an image part: a data URL in `url`, else `data` (a data URL or base64 with
// `media_type`, else image/png). A remote `url` without `data` and a part without either fail
// with 422.
std::expected<DecodedImage, ImageResolverError> decode_image_part(
    const std::optional<std::string>& media_type, const std::optional<std::string>& url,
    const std::optional<std::string>& data);

}  // namespace qb::server::bridge::resolver
