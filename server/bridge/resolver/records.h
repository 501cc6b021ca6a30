#pragma once

// The image resolver's JSON records: the analysis the vision model answers for one image, one
// cached analysis (a description or an inspection), and the metadata of one cached attachment.
// All keys are required and read strictly (one object, each key exactly once, of its type); an
// analysis admits no other key, the two cache records skip keys they do not name. Written with
// every key, in the order below.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/reader.h"
#include "core/json/record.h"

namespace qb::server::bridge::resolver {

inline constexpr std::uint32_t kCachedAnalysisSchemaVersion = 2;
inline constexpr std::uint32_t kAttachmentMetadataSchemaVersion = 1;
inline constexpr std::string_view kDescriptionPromptVersion = "quillbay-image-description-v2";
inline constexpr std::string_view kInspectionPromptVersion = "quillbay-image-inspection-v1";

struct ImageAnalysis {
  std::string description;
  std::vector<std::string> visible_text;  // in reading order
  std::vector<std::string> details;
  std::vector<std::string> uncertainties;
  // Keys outside the four, taken only so that a read can refuse them (and so that an array is
  // never read as an analysis); empty in every analysis read or built.
  std::map<std::string, json::Json> unknown;
  bool operator==(const ImageAnalysis&) const = default;
};

struct CachedImageAnalysis {
  std::uint32_t schema_version = kCachedAnalysisSchemaVersion;
  std::string content_sha256;   // of the image bytes, lower-case hex
  std::string analysis_sha256;  // the analysis key of the answer
  std::string resolver_profile_id;
  std::string resolver_api_type;
  std::string resolver_model;
  std::string prompt_version;
  std::string media_type;
  std::uint64_t size = 0;
  ImageAnalysis analysis;
  // Keys the record does not name: skipped on reading (cleared), never written.
  std::map<std::string, json::Json> unknown;
  bool operator==(const CachedImageAnalysis&) const = default;
};

struct CachedAttachmentMetadata {
  std::uint32_t schema_version = kAttachmentMetadataSchemaVersion;
  std::string content_sha256;
  std::string media_type;
  std::uint64_t size = 0;
  // Keys the record does not name: skipped on reading (cleared), never written.
  std::map<std::string, json::Json> unknown;
  bool operator==(const CachedAttachmentMetadata&) const = default;
};

// Reads one whole text; only white space may follow the object.
std::expected<ImageAnalysis, json::ReadError> read_image_analysis(std::string_view text);
std::expected<CachedImageAnalysis, json::ReadError> read_cached_analysis(std::string_view bytes);
std::expected<CachedAttachmentMetadata, json::ReadError> read_attachment_metadata(
    std::string_view bytes);

// The four keys of an analysis, as the analysis blocks embed it.
json::Json analysis_json(const ImageAnalysis& analysis);

// The stored documents: indented by two spaces, no line feed after the closing brace.
std::string write_cached_analysis(const CachedImageAnalysis& record);
std::string write_attachment_metadata(const CachedAttachmentMetadata& record);

}  // namespace qb::server::bridge::resolver

template <>
struct qb::json::Describe<qb::server::bridge::resolver::ImageAnalysis> {
  using T = qb::server::bridge::resolver::ImageAnalysis;
  static constexpr std::string_view name = "ImageAnalysis";
  static constexpr auto extra = &T::unknown;
  static constexpr auto fields = std::tuple{
      field("description", &T::description),
      field("visibleText", &T::visible_text),
      field("details", &T::details),
      field("uncertainties", &T::uncertainties),
  };
};

template <>
struct qb::json::Describe<qb::server::bridge::resolver::CachedImageAnalysis> {
  using T = qb::server::bridge::resolver::CachedImageAnalysis;
  static constexpr std::string_view name = "CachedImageAnalysis";
  static constexpr auto extra = &T::unknown;
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("contentSha256", &T::content_sha256),
      field("analysisSha256", &T::analysis_sha256),
      field("resolverProfileId", &T::resolver_profile_id),
      field("resolverApiType", &T::resolver_api_type),
      field("resolverModel", &T::resolver_model),
      field("promptVersion", &T::prompt_version),
      field("mediaType", &T::media_type),
      field("size", &T::size),
      field("analysis", &T::analysis),
  };
};

template <>
struct qb::json::Describe<qb::server::bridge::resolver::CachedAttachmentMetadata> {
  using T = qb::server::bridge::resolver::CachedAttachmentMetadata;
  static constexpr std::string_view name = "CachedAttachmentMetadata";
  static constexpr auto extra = &T::unknown;
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("contentSha256", &T::content_sha256),
      field("mediaType", &T::media_type),
      field("size", &T::size),
  };
};
