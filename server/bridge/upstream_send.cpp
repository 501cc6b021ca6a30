/*
 * Opens an upstream call, repeats it while the provider answers 429 and the policy permits, and
 * turns an answer outside 2xx into the client's response. The loop in send_with_429_retry hands
 * back a response whose body is still unread, so the caller can stream it or give it to
 * forward_error_response, which reads it whole. A cancelled call and a transport error both come
 * back as SendFailure, told apart by whether its error is set.
 */
#include "server/bridge/upstream_send.h"

#include <charconv>
#include <chrono>

#include "core/log/log.h"
#include "core/rt/time.h"
#include "core/text/trim.h"
#include "server/bridge/upstream_request.h"
#include "server/web_server/origin.h"

namespace qb::server::bridge::upstream {
namespace {

constexpr std::string_view kTarget = "server::web_server::api_bridge";

// Without a context only the counters are logged. An empty max_retries text means that the policy
// sets no limit.
void warn_retry(const std::optional<UpstreamLogContext>& context, std::uint64_t retry,
                const std::optional<std::uint64_t>& max_retries, std::uint64_t delay) {
  const std::string retry_text = std::to_string(retry);
  const std::string max_text = max_retries ? std::to_string(*max_retries) : std::string();
  const std::string delay_text = std::to_string(delay);
  constexpr std::string_view kMessage = "Upstream returned 429; retrying after backoff";
  if (!context) {
    log::write(log::Level::Warn, kTarget, kMessage,
               {{"retry", retry_text}, {"max_retries", max_text}, {"delay_seconds", delay_text}});
    return;
  }
  log::write(log::Level::Warn, kTarget, kMessage,
             {{"request_id", context->request_id},
              {"profile_id", context->profile_id},
              {"route_scope", context->route_scope.value_or("")},
              {"target_api_type", context->target_api_type},
              {"client_protocol", context->client_protocol},
              {"upstream", context->upstream},
              {"stream", context->stream ? "true" : "false"},
              {"model", context->model},
              {"retry", retry_text},
              {"max_retries", max_text},
              {"delay_seconds", delay_text}});
}

// The value of the first `name` header when it is tabs and visible ASCII.
std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name) {
  const auto value = http::find_header(headers, name);
  if (!value || !web_server::visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::uint64_t retry_after(const http::Headers& headers, const config::Retry429Settings& policy) {
  const auto value = http::find_header(headers, "retry-after");
  if (!value || !web_server::visible_ascii(*value)) return policy.delay_seconds;
  std::string_view digits = text::trim_ascii(*value);
  // std::from_chars takes no leading plus, so one is removed here. With "++5" a plus remains, the
  // digit test below fails and the policy's delay is used.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return policy.delay_seconds;
  std::uint64_t seconds = 0;
  const auto* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, seconds);
  // Both tests are needed: "1.5" parses as 1 without an error but stops at the dot, while
  // 18446744073709551616 is consumed to the end and reports out of range.
  if (parsed.ec != std::errc{} || parsed.ptr != end) return policy.delay_seconds;
  return seconds;
}

boost::asio::awaitable<std::expected<http::ResponseStream, SendFailure>> send_with_429_retry(
    const http::Client& client, http::Request request,
    const std::optional<UpstreamLogContext>& log_context, rt::CancelReceiver* client_gone,
    const config::Retry429Settings& policy) {
  // An empty max_retries means no limit and compares unequal to zero, so it leaves retries on; an
  // explicit 0 turns them off.
  const bool retries = policy.enabled && policy.max_retries != std::uint64_t{0};
  std::uint64_t sent_again = 0;
  for (;;) {
    const bool may_retry = retries && (!policy.max_retries || sent_again < *policy.max_retries);
    std::optional<http::Request> copy;
    // open consumes the request, so a later attempt needs its own copy. It is made only while a
    // retry is allowed: with max_retries 2 the first and second sends copy, the third does not.
    if (may_retry) copy = request;
    auto sent = co_await rt::run_cancellable(client_gone, client.open(std::move(request)));
    // The outer result is empty when client_gone ended the call; the inner one carries the
    // transport error.
    if (!sent) co_return std::unexpected(SendFailure{});
    if (!*sent) co_return std::unexpected(SendFailure{std::move(sent->error())});
    http::ResponseStream response = std::move(**sent);
    // Without a copy the retries are off or used up, so this 429 becomes the answer.
    if (response.status() != 429 || !copy) co_return response;
    const std::uint64_t delay = retry_after(response.headers(), policy);
    if (delay > kLongestRetryWaitSeconds) co_return response;
    warn_retry(log_context, sent_again + 1, policy.max_retries, delay);
    {
      // The 429's body is not read; dropping the stream ends that transfer.
      [[maybe_unused]] auto dropped = std::move(response);
    }
    // A zero delay skips the timer and its cancellation, so the other branch looks at the flag
    // directly before another send.
    if (delay > 0) {
      const auto waited =
          co_await rt::run_cancellable(client_gone, rt::sleep_for(std::chrono::seconds(delay)));
      if (!waited) co_return std::unexpected(SendFailure{});
    } else if (client_gone != nullptr && rt::cancel_ready(*client_gone)) {
      co_return std::unexpected(SendFailure{});
    }
    ++sent_again;
    request = std::move(*copy);
  }
}

boost::asio::awaitable<std::expected<http::ResponseStream, SendFailure>> send_with_429_retry(
    const http::Client& client, http::Request request,
    const std::optional<UpstreamLogContext>& log_context, rt::CancelReceiver* client_gone) {
  // The policy is passed on by reference, so settings stays in this coroutine's frame until the
  // inner call has finished.
  const auto settings = config::load_settings();
  co_return co_await send_with_429_retry(client, std::move(request), log_context, client_gone,
                                         settings->api_bridge.retry_429);
}

boost::asio::awaitable<web_server::Response> forward_error_response(
    http::ResponseStream response, const std::optional<web_server::BridgeRecordContext>& recording,
    const std::optional<std::string>& label) {
  const int upstream_status = response.status();
  // 600 passes unchanged, while 99 or 1000 becomes 502. The range also keeps the cast to 16 bits
  // from changing the value.
  const auto status = static_cast<std::uint16_t>(
      upstream_status >= 100 && upstream_status <= 999 ? upstream_status : 502);
  const auto content_type = visible_header(response.headers(), "Content-Type");
  const auto wait = visible_header(response.headers(), "Retry-After");
  auto body = co_await response.read_all();

  web_server::Response answer;
  if (!body) {
    const std::string message = "failed to read upstream error body: " + body.error().chained();
    if (recording) web_server::BridgeRecorder::record_error(*recording, message);
    json::Json error = json::Json::object();
    json::set_member(error, "message", message);
    json::Json document = json::Json::object();
    json::set_member(document, "error", std::move(error));
    if (recording) web_server::BridgeRecorder::record_bridge_response(*recording, status, document);
    answer = web_server::json_response(status, json::to_compact(document));
  } else {
    // Recorded before the replacement check, so the recording keeps the provider's own bytes even
    // when the client gets a different body.
    if (recording) {
      web_server::BridgeRecorder::record_server_response(
          *recording, status, web_server::BridgeRecordPayload::from_bytes(*body));
    }
    if (auto replacement = content_risk_error(*body, label)) {
      if (recording) {
        web_server::BridgeRecorder::record_bridge_response(*recording, status, *replacement);
      }
      answer = web_server::json_response(status, json::to_compact(*replacement));
    } else {
      if (recording) {
        web_server::BridgeRecorder::record_bridge_response(
            *recording, status, web_server::BridgeRecordPayload::from_bytes(*body));
      }
      answer.status = status;
      answer.set_header("Content-Type", content_type.value_or("application/json"));
      answer.body = std::move(*body);
    }
  }
  // Applies to all three answers, including the two built here as JSON.
  if (wait) answer.set_header("Retry-After", *wait);
  co_return answer;
}

}  // namespace qb::server::bridge::upstream
