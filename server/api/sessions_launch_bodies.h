/*
 * Declares the records that the launch-session handlers work from and the decoders that fill them.
 * A decoder returns either a complete record or an ApiError ready to be answered, and optional
 * members stay unset when the client left them out.
 */
#pragma once

// The request records of the launch-session endpoints.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/profile_lookup.h"
#include "server/web_server/http.h"

namespace qb::server::api::sessions {

struct LaunchSessionsBatchBody {
  std::vector<std::string> agent_ids;
  std::vector<std::string> workspace_paths;
  std::optional<bool> include_archived;
  // Kept as sent; session_limit later turns unset into 25, 0 into 1 and anything above 100 into
  // 100.
  std::optional<std::uint64_t> limit;
};

struct LaunchSessionListQuery {
  // Unset makes the handler use the default workspace of the settings.
  std::optional<std::string> workspace_path;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};

struct LaunchSessionArchiveBody {
  std::optional<std::string> workspace_path;
};

std::expected<LaunchSessionsBatchBody, ApiError> decode_batch_body(std::string_view body);
std::expected<LaunchSessionArchiveBody, ApiError> decode_archive_body(std::string_view body);
std::expected<LaunchSessionListQuery, ApiError> decode_list_query(
    const web_server::Request& request);

}  // namespace qb::server::api::sessions
