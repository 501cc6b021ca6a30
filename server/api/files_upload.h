#pragma once

// Storing one chat file in the upload cache: <cache>/<fresh uuid>/<sanitized name>, with the
// content type decided from the declared type and the name, checked against the allow-list.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "server/api/api_error.h"
#include "server/api/responses.h"

namespace qb::server::api::files {

inline constexpr std::size_t kMaxUploadBytes = 20 * 1024 * 1024;

struct UploadRequest {
  std::optional<std::string> filename;
  // The query's type; when present (even empty) the header is not looked at.
  std::optional<std::string> mime_type;
  std::optional<std::string> content_type_header;
};

// The content type an upload is stored with: a declared specific type as sent (trimmed), else
// the name's guess, else the declared generic type, else "application/octet-stream".
std::string decide_upload_type(const std::optional<std::string>& declared, const std::string& name);

// Checks, stores and describes the upload. The uri is "file://" and the stored path,
// percent-encoded where a byte would not read back the same.
boost::asio::awaitable<std::expected<ChatUploadResponse, ApiError>> store_upload(
    UploadRequest request, std::string body);

}  // namespace qb::server::api::files
