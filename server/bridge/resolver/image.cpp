/*
 * Turns the image part of a request into bytes plus a media type, reading inline data only.
 * decode_image_part picks the source and parse_data_url takes a data URL apart; on both paths the
 * payload goes through decode_base64_image and ends in DecodedImage::make, which normalises the
 * type and refuses other types and empty data. Failures are returned as values with status 422 and
 * passed up unchanged.
 */
#include "server/bridge/resolver/image.h"

#include <fmt/format.h>
#include <utility>

#include "core/text/base64.h"
#include "core/text/unicode.h"

namespace qb::server::bridge::resolver {

namespace {

constexpr std::uint16_t kUnprocessable = 422;

ImageResolverError unprocessable(std::string message) {
  return ImageResolverError{kUnprocessable, std::move(message)};
}

// `=` is left out on purpose: decode_unpadded then refuses wrongly padded text such as "QUI==",
// naming offset 3.
bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes base64 that carries no "=" padding; the reason when it is not such text.
std::expected<std::string, std::string> decode_unpadded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_base64_symbol(text[i])) {
      return std::unexpected(fmt::format("invalid symbol at offset {}", i));
    }
  }
  // Four symbols carry three bytes. One symbol left over holds six bits, less than a byte, so no
  // padding could complete it.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid length"));
  std::string padded(text);
  // The outer `% 4` turns four into zero: "QUI" gets one `=`, "QQ" gets two, and a length of 0 or
  // 4 gets none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  // Alphabet and length are settled by now, so a refusal here means unused bits set in the last
  // symbol, as in "QR".
  if (auto bytes = text::decode_base64(padded)) return std::move(*bytes);
  return std::unexpected(std::string("invalid last symbol"));
}

bool is_data_url(std::string_view text) {
  return text.starts_with("data:");
}

}  // namespace

std::expected<DecodedImage, ImageResolverError> DecodedImage::make(std::string data,
                                                                   std::string_view media_type) {
  // The normalised type is both stored and quoted in the error, so " IMAGE" is reported as
  // 'image'.
  std::string type = text::ascii_lower(text::trim_unicode_whitespace(media_type));
  if (!type.starts_with("image/")) {
    return std::unexpected(unprocessable(fmt::format("unsupported image media type '{}'", type)));
  }
  if (data.empty()) return std::unexpected(unprocessable("image data is empty"));
  return DecodedImage{std::move(data), std::move(type)};
}

std::expected<std::string, ImageResolverError> decode_base64_image(std::string_view text) {
  const std::string_view t = text::trim_unicode_whitespace(text);
  // The reason in the error comes from the second, unpadded attempt, even for padded text: "QR=="
  // is reported as an invalid symbol at offset 2. Offsets count from the start of the trimmed
  // text.
  if (auto bytes = text::decode_base64(t)) return std::move(*bytes);
  auto bytes = decode_unpadded(t);
  if (!bytes) {
    return std::unexpected(
        unprocessable(fmt::format("image data is not valid base64: {}", bytes.error())));
  }
  return std::move(*bytes);
}

std::expected<DecodedImage, ImageResolverError> parse_data_url(
    std::string_view url, std::optional<std::string_view> fallback) {
  // The first comma ends the header. In "data:image/png,;base64,QUJD" the marker comes after it,
  // so the URL is refused as not base64.
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected(unprocessable("image data URL is malformed"));
  }
  const std::string_view header = url.substr(0, comma);
  if (text::ascii_lower(header).find(";base64") == std::string::npos) {
    return std::unexpected(unprocessable("image data URL must use base64 encoding"));
  }
  // The first five characters are taken to be "data:", which decode_image_part tests before
  // calling. The type then runs to the next `;` and is empty for "data:;base64,".
  std::string_view type = header.substr(std::min<std::size_t>(5, header.size()));
  type = type.substr(0, type.find(';'));
  auto bytes = decode_base64_image(url.substr(comma + 1));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string_view chosen = kDefaultImageMediaType;
  if (!type.empty()) {
    chosen = type;
  } else if (fallback) {
    // An empty fallback is still used, and `make` then refuses it, rather than turning into
    // image/png.
    chosen = *fallback;
  }
  return DecodedImage::make(std::move(*bytes), chosen);
}

std::expected<DecodedImage, ImageResolverError> decode_image_part(
    const std::optional<std::string>& media_type, const std::optional<std::string>& url,
    const std::optional<std::string>& data) {
  const std::optional<std::string_view> fallback =
      media_type ? std::optional<std::string_view>(*media_type) : std::nullopt;
  // The prefix is matched by exact letter case. "DATA:" in `url` counts as a remote URL, and in
  // `data` as base64, which fails at the colon.
  if (url && is_data_url(*url)) return parse_data_url(*url, fallback);
  if (!data) {
    if (url) {
      return std::unexpected(unprocessable(
          "image resolver does not fetch remote image URLs; send image data instead"));
    }
    return std::unexpected(unprocessable("image input does not contain image data"));
  }
  if (is_data_url(*data)) return parse_data_url(*data, fallback);
  auto bytes = decode_base64_image(*data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return DecodedImage::make(std::move(*bytes), fallback.value_or(kDefaultImageMediaType));
}

}  // namespace qb::server::bridge::resolver
