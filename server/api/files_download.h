#pragma once

// Fetching a chat file for a client: a file of the upload cache (confined to it once every link
// is resolved) or a remote http(s) file behind a guard that refuses local and private
// addresses. The remote fetch connects only to the addresses it vetted, follows no redirect and
// streams the body through.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http/client.h"
#include "server/api/api_error.h"
#include "server/web_server/http.h"

namespace qb::server::api::files {

// Loopback, unspecified, "this network", private, link-local, shared (100.64/10), benchmark
// (198.18/15), 192.0.x.y, multicast, reserved (240/4) and broadcast IPv4 addresses; for IPv6 the
// unspecified and loopback addresses, multicast, unique-local, link-local, NAT64 (64:ff9b::/96)
// and 6to4 (2002::/16) prefixes, and IPv4-mapped or IPv4-compatible addresses.
bool is_local_or_private(const boost::asio::ip::address& address);

// "file://" + the percent-decoded rest, or a path beginning with "/" as it is; otherwise
// 400 "unsupported file uri scheme".
std::expected<std::filesystem::path, ApiError> local_path_from_uri(std::string_view uri);

// The answer of a download: the content type, "x-content-type-options: nosniff" and the
// Content-Disposition (inline only for the inline image types); 500 "failed to build download
// response: <cause>" when the content type cannot be a header value.
using DownloadBody = std::variant<std::string, std::shared_ptr<web_server::BodyStream>>;
std::expected<web_server::Response, ApiError> build_download_response(DownloadBody body,
                                                                      std::string_view name,
                                                                      std::string_view content_type,
                                                                      bool inline_display);

inline constexpr std::chrono::seconds kRemoteReadLimit{30};

// A client for one remote download: no proxy, no redirect, 10 s to connect, `read_limit` for
// the answer and for every further piece of the body, and connections only to `addresses` for
// `host`.
std::expected<http::Client, ApiError> build_remote_client(
    std::string host, std::uint16_t port, const std::vector<boost::asio::ip::address>& addresses,
    std::optional<std::filesystem::path> ca_file = std::nullopt,
    std::chrono::milliseconds read_limit = kRemoteReadLimit);

// The addresses of a host name, in the resolver's order, or the resolver's reason.
using Resolver = std::function<
    boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>>(
        std::string host, std::uint16_t port)>;

struct DownloadRequest {
  std::string uri{};
  std::optional<std::string> name{};
  std::optional<std::string> mime_type{};
  bool inline_display = false;
};

struct DownloadOptions {
  // Addresses a remote download may not reach.
  std::function<bool(const boost::asio::ip::address&)> refuse = is_local_or_private;
  // The system resolver when empty.
  Resolver resolve{};
  // Certificates to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file{};
  // The longest wait for the disk work of a local file.
  std::chrono::seconds disk_limit{30};
  // The longest wait for the upstream's answer and for each further piece of its body.
  std::chrono::milliseconds read_limit{kRemoteReadLimit};
};

// The whole download: the answer, or the failure as status and text.
boost::asio::awaitable<std::expected<web_server::Response, ApiError>> download(
    DownloadRequest request, DownloadOptions options = {});

}  // namespace qb::server::api::files
