#pragma once

// The MCP preview tool: an agent publishes a dev server on a port of 127.0.0.1, or a file of its
// workspace, for the user to look at. The tool registers the preview, opens its conversation and
// answers with the owner link on the preview listener's origin and, with a tunnel, the public
// links, the access code and the time left.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "server/web_server/state.h"

namespace qb::server::mcp::preview {

using json::Json;

// The version of the review bridge script served with the preview assets.
inline constexpr std::string_view kReviewBridgePath = "/qb/preview/assets/review-bridge-0.7.25.js";

struct PortSource {
  std::uint16_t port = 0;
  bool operator==(const PortSource&) const = default;
};
struct FileSource {
  std::string file;
  bool operator==(const FileSource&) const = default;
};
using PreviewSource = std::variant<PortSource, FileSource>;

// Exactly one of "port" (an integer 1 to 65535) and "file" (a non-empty string); the refusal
// texts otherwise. A key holding null counts as present.
std::expected<PreviewSource, std::string> preview_source(const Json& arguments);

// The file resolved on disk (against the resolved cwd when relative), which must be a regular
// file inside the workspace `cwd` after both are canonical, and never inside the data folder
// (its "workspaces" folder excepted).
std::expected<std::filesystem::path, std::string> resolve_preview_file(std::string_view cwd,
                                                                       std::string_view file);

// "title" when it is a non-empty string, else the last component of `path_text` ("Preview" when
// there is none or it is not UTF-8).
std::string preview_title(const Json& arguments, std::string_view path_text);

// The origin of the preview pages: "http://127.0.0.1:<port>" of the preview listener (the
// daemon's port + 1 while the state names none).
std::string preview_origin(const web_server::WebServerState& state);

// What the link block shows of a share.
struct ShareView {
  std::string share_id;
  std::string access_code;
  std::uint64_t seconds_left = 0;
};

// The link block: the local owner link and, with a tunnel, the public owner and share links, the
// code and "Link and code expire together in m:ss."; without one, the two "unavailable" lines.
std::string links_text(std::string_view local_owner_url,
                       const std::optional<std::string>& tunnel_url, std::string_view slug,
                       const ShareView& share);

// The result text of a port preview, with the optional review bridge script tag.
std::string port_ready_text(std::string_view links, std::uint16_t port,
                            std::string_view review_bridge_url);

// The qb_mcp_preview handler; one JSON-RPC response.
boost::asio::awaitable<Json> preview(Json id, const Json& arguments, std::optional<Json> meta,
                                     const web_server::WebServerState& state);

}  // namespace qb::server::mcp::preview
