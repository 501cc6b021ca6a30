#pragma once

// Sending a prepared upstream request, again after a 429 (Too Many Requests) as the settings'
// retry policy allows. Only the answer's status decides: the request is sent again before any
// byte of an answer has been passed on, never once the client has received something. And the
// client's answer to an upstream answer outside 2xx.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/settings.h"
#include "core/http/client.h"
#include "core/http/headers.h"
#include "core/rt/cancel.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/http.h"

namespace qb::server::bridge::upstream {

// The first Retry-After of the 429 answer's headers when it is tabs and visible ASCII and,
// trimmed, an unsigned decimal number of seconds (one optional "+", no fraction, fits 64 bits);
// the policy's delay otherwise (missing, empty, an HTTP date, negative, too large).
std::uint64_t retry_after(const http::Headers& headers, const config::Retry429Settings& policy);

// A provider that asks for a longer wait than this gets no retry: the client receives its 429
// (with the provider's Retry-After) at once.
inline constexpr std::uint64_t kLongestRetryWaitSeconds = 60;

// Names the call in the retry warning.
struct UpstreamLogContext {
  std::string request_id;
  std::string profile_id;
  std::optional<std::string> route_scope;
  std::string target_api_type;
  std::string client_protocol;
  std::string upstream;  // the URL without its query
  bool stream = false;
  std::string model;
};

// Why a send ended without an upstream answer.
struct SendFailure {
  // The transport error of the last attempt; none when `client_gone` ended a retry wait.
  std::optional<http::HttpError> error;
};

// Sends `request` and returns the upstream answer (any status, body unread). After a 429, while
// the policy allows (enabled, fewer retries than max_retries or no limit), it waits Retry-After
// seconds (retry_after) and sends a copy again; a wait above kLongestRetryWaitSeconds is not
// taken and that 429 is the answer. Transport errors end the call at once. A raised `client_gone`
// (may be null) ends a wait and the call.
boost::asio::awaitable<std::expected<http::ResponseStream, SendFailure>> send_with_429_retry(
    const http::Client& client, http::Request request,
    const std::optional<UpstreamLogContext>& log_context, rt::CancelReceiver* client_gone,
    const config::Retry429Settings& policy);

// The same with the policy of the current settings ("api_bridge"."retry_429").
boost::asio::awaitable<std::expected<http::ResponseStream, SendFailure>> send_with_429_retry(
    const http::Client& client, http::Request request,
    const std::optional<UpstreamLogContext>& log_context, rt::CancelReceiver* client_gone);

// The client's answer to an upstream answer outside 2xx (its body still unread): the upstream
// status (502 outside 100..999), its Content-Type (tabs and visible ASCII, else
// "application/json"), its Retry-After when it has one of tabs and visible ASCII, and the body
// read whole and passed on byte for byte. With a `label` (the tool loops' follow-up calls), a
// DeepSeek moderation refusal is replaced by the bridge's error naming the label
// (content_risk_error). A body that cannot be read answers {"error":{"message":"failed to read
// upstream error body: ..."}} with the upstream status. With a recording, the body as received
// is the server response and the answer is the bridge response; a read failure is the error.
// Never fails.
boost::asio::awaitable<web_server::Response> forward_error_response(
    http::ResponseStream response, const std::optional<web_server::BridgeRecordContext>& recording,
    const std::optional<std::string>& label);

}  // namespace qb::server::bridge::upstream
