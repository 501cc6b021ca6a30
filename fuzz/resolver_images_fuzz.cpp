// The image resolver's readers of outside input: an image part's media type, url and data (the
// input split at its first two NUL bytes) decoded strictly, and the analysis records read from
// the same bytes. Decoding never throws; an image it gives has bytes and an image media type,
// and base64 it accepts encodes back to the same text (padding aside). A record read writes
// back to a text that reads as the same record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/base64.h"
#include "fuzz/fuzz_support.h"
#include "server/bridge/resolver/image.h"
#include "server/bridge/resolver/records.h"

namespace {

using namespace qb::server::bridge::resolver;

std::optional<std::string> field(std::string_view text, std::size_t from, std::size_t to) {
  if (from > text.size()) return std::nullopt;
  const std::string_view part = text.substr(from, to - from);
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

void check_image_part(std::string_view text) {
  const std::size_t first = std::min(text.find('\0'), text.size());
  const std::size_t second = std::min(text.find('\0', first + 1), text.size());
  const auto media_type = field(text, 0, first);
  const auto url = field(text, first + 1, second);
  const auto data = field(text, second + 1, text.size());
  const auto image = decode_image_part(media_type, url, data);
  if (image) {
    qb::fuzz::check(!image->data.empty(), "a decoded image has bytes");
    qb::fuzz::check(image->media_type.starts_with("image/"), "a decoded image is an image");
  } else {
    qb::fuzz::check(image.error().status == 422, "bad image input is unprocessable");
  }
  if (url && !url->starts_with("data:") && !data) {
    qb::fuzz::check(!image, "a remote url is never fetched");
  }
  if (const auto bytes = decode_base64_image(text)) {
    std::string encoded = qb::text::encode_base64(*bytes);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    qb::fuzz::check(text.find(encoded) != std::string_view::npos, "accepted base64 is canonical");
  }
}

void check_records(std::string_view text) {
  if (auto analysis = read_image_analysis(text)) {
    const auto again = read_image_analysis(qb::json::to_compact(analysis_json(*analysis)));
    qb::fuzz::check(again && *again == *analysis, "an analysis writes back to itself");
  }
  if (auto cached = read_cached_analysis(text)) {
    const auto again = read_cached_analysis(write_cached_analysis(*cached));
    qb::fuzz::check(again && *again == *cached, "a cached analysis writes back to itself");
  }
  if (auto metadata = read_attachment_metadata(text)) {
    const auto again = read_attachment_metadata(write_attachment_metadata(*metadata));
    qb::fuzz::check(again && *again == *metadata, "attachment metadata writes back to itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qb::fuzz::as_text(data, size);
  check_image_part(text);
  check_records(text);
  return 0;
}
