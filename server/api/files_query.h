#pragma once

// The query records of the chat file endpoints, read from the request's query string.

#include <expected>
#include <optional>
#include <string>

#include "server/api/files_download.h"
#include "server/api/profile_lookup.h"
#include "server/web_server/http.h"

namespace qb::server::api::files {

struct UploadQuery {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
};

// 400 "Failed to deserialize query string: <detail>" for a repeated parameter.
std::expected<UploadQuery, ApiError> decode_upload_query(const web_server::Request& request);

// The same, and for a missing uri or an inline value other than true or false.
std::expected<DownloadRequest, ApiError> decode_download_query(const web_server::Request& request);

}  // namespace qb::server::api::files
