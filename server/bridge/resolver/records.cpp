/*
 * Reads and writes the resolver's JSON records through the generic record reader, which gathers
 * unnamed keys in each record's `unknown` map. The readers here then decide what such a key means:
 * an error inside an analysis, nothing at the top level of a cache record. The writers clear the
 * maps on a copy, so the caller's record stays as it was and stray keys do not reach the output.
 */
#include "server/bridge/resolver/records.h"

namespace qb::server::bridge::resolver {

namespace {

// Needs a non-empty `unknown`, because it dereferences begin(). The map is sorted, so for stray
// keys "b" and "a" the message names `a`, whichever came first in the text.
json::ReadError unknown_key_error(const ImageAnalysis& analysis) {
  return json::ReadError{"unknown field `" + analysis.unknown.begin()->first + "`", 0, 0};
}

}  // namespace

std::expected<ImageAnalysis, json::ReadError> read_image_analysis(std::string_view text) {
  auto analysis = json::read_record<ImageAnalysis>(text);
  if (analysis && !analysis->unknown.empty()) return std::unexpected(unknown_key_error(*analysis));
  return analysis;
}

std::expected<CachedImageAnalysis, json::ReadError> read_cached_analysis(std::string_view bytes) {
  auto record = json::read_record<CachedImageAnalysis>(bytes);
  if (!record) return record;
  if (!record->analysis.unknown.empty()) {
    return std::unexpected(unknown_key_error(record->analysis));
  }
  record->unknown.clear();
  return record;
}

std::expected<CachedAttachmentMetadata, json::ReadError> read_attachment_metadata(
    std::string_view bytes) {
  auto record = json::read_record<CachedAttachmentMetadata>(bytes);
  if (record) record->unknown.clear();
  return record;
}

json::Json analysis_json(const ImageAnalysis& analysis) {
  ImageAnalysis known = analysis;
  known.unknown.clear();
  return json::to_json(known);
}

std::string write_cached_analysis(const CachedImageAnalysis& record) {
  CachedImageAnalysis known = record;
  known.unknown.clear();
  known.analysis.unknown.clear();
  return json::to_pretty(json::to_json(known));
}

std::string write_attachment_metadata(const CachedAttachmentMetadata& record) {
  CachedAttachmentMetadata known = record;
  known.unknown.clear();
  return json::to_pretty(json::to_json(known));
}

}  // namespace qb::server::bridge::resolver
