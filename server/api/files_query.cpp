/*
 * Decodes the query strings of the upload and download endpoints into typed records, or into a 400
 * error with a common prefix. Both decoders first let pick collect the known parameters, then move
 * the values out with take.
 */
#include "server/api/files_query.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

namespace qb::server::api::files {

namespace {

constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

ApiError refusal(std::string detail) {
  return ApiError{400, std::string(kPrefix) + detail};
}

// The named parameters (others ignored); a repeated one is refused.
std::expected<std::map<std::string, std::string, std::less<>>, ApiError> pick(
    const web_server::Request& request, std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [key, value] : request.query_params()) {
    // Unknown names are skipped before the duplicate check, so repeating one of them is not an
    // error.
    if (std::find(names.begin(), names.end(), key) == names.end()) continue;
    if (out.contains(key)) return std::unexpected(refusal("duplicate field `" + key + "`"));
    out.emplace(key, value);
  }
  return out;
}

// Moves the value out but leaves the key in the map, so each key should be taken only once. Absent
// gives nullopt, while a present but empty parameter gives an empty string.
std::optional<std::string> take(std::map<std::string, std::string, std::less<>>& fields,
                                std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace

std::expected<UploadQuery, ApiError> decode_upload_query(const web_server::Request& request) {
  auto fields = pick(request, {"filename", "mime_type"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return UploadQuery{.filename = take(*fields, "filename"),
                     .mime_type = take(*fields, "mime_type")};
}

std::expected<DownloadRequest, ApiError> decode_download_query(const web_server::Request& request) {
  auto fields = pick(request, {"uri", "name", "mime_type", "inline"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto uri = take(*fields, "uri");
  // Only absence is refused here; "uri=" passes with an empty value.
  if (!uri) return std::unexpected(refusal("missing field `uri`"));
  bool inline_display = false;
  // An absent parameter means false. The match is exact, so "True" or "1" is refused.
  if (auto value = take(*fields, "inline")) {
    if (*value == "true")
      inline_display = true;
    else if (*value != "false")
      return std::unexpected(refusal("inline: provided string was not `true` or `false`"));
  }
  return DownloadRequest{.uri = std::move(*uri),
                         .name = take(*fields, "name"),
                         .mime_type = take(*fields, "mime_type"),
                         .inline_display = inline_display};
}

}  // namespace qb::server::api::files
