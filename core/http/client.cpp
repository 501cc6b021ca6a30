/*
 * Turns a client's options and one request into a running detail::Transfer and hands back its
 * outcome. Both entry points go through open_transfer, which starts the transfer and waits for the
 * final head; request_whole then collects the body, while open_stream wraps the transfer in a
 * ResponseStream that reads it on demand. The transfer is held by shared pointer and stops when
 * its last owner lets go.
 */
#include "core/http/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/engine.h"

namespace qb::http {

namespace asio = boost::asio;

namespace {

detail::TransferSetup setup_for(const Options& options, Request request) {
  detail::TransferSetup setup;
  setup.limits = request.limits.value_or(options.limits);
  setup.proxy = request.proxy.value_or(options.proxy);
  setup.redirects = options.redirects;
  setup.user_agent = options.user_agent;
  setup.ca_file = options.ca_file;
  setup.pin = options.pin;
  // Moved last, because the limits and the proxy above are read from the request.
  setup.request = std::move(request);
  return setup;
}

// The coroutines take the options by value: a client may be gone before its request runs.
asio::awaitable<std::expected<std::shared_ptr<detail::Transfer>, HttpError>> open_transfer(
    Options options, Request request) {
  const auto ex = co_await asio::this_coro::executor;
  auto started = detail::Transfer::start(ex, setup_for(options, std::move(request)));
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<detail::Transfer> transfer = std::move(*started);
  auto head = co_await transfer->head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  // Returning here drops the transfer, so the body of an error status is not waited for.
  if (options.error_for_status && transfer->status() >= 400)
    co_return std::unexpected(HttpError::status(transfer->status(), transfer->effective_url()));
  co_return transfer;
}

asio::awaitable<std::expected<Response, HttpError>> request_whole(Options options,
                                                                  Request request) {
  auto opened = co_await open_transfer(std::move(options), std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Keeps the transfer alive across the await on rest(), which does not own it.
  const std::shared_ptr<detail::Transfer> transfer = std::move(*opened);
  auto body = co_await transfer->rest();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Response{transfer->status(), transfer->headers(), std::move(*body)};
}

asio::awaitable<std::expected<ResponseStream, HttpError>> open_stream(Options options,
                                                                      Request request) {
  auto opened = co_await open_transfer(std::move(options), std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return detail::make_stream(std::move(*opened));
}

}  // namespace

// The literals end in a NUL, which the engine relies on when it passes data() to curl.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enumeration.
  return "GET";
}

Proxy proxy_from_settings(const config::ProxySettings& settings) {
  if (!settings.enabled || !settings.http_proxy) return {};
  return {*settings.http_proxy, settings.no_proxy.value_or("")};
}

ResponseStream::ResponseStream(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}
// A moved-from stream holds no transfer, so status(), headers(), next() and read_all() must not be
// called on it.
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
// Assigning lets go of the transfer held before, which stops it if nothing else owns it.
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

namespace detail {
ResponseStream make_stream(std::shared_ptr<Transfer> transfer) {
  return ResponseStream(std::move(transfer));
}
}  // namespace detail

int ResponseStream::status() const {
  return transfer_->status();
}

const Headers& ResponseStream::headers() const {
  return transfer_->headers();
}

// The coroutine runs on the transfer itself without owning it, so the stream must stay alive until
// the await completes.
asio::awaitable<std::expected<std::optional<std::string>, HttpError>> ResponseStream::next() {
  return transfer_->next();
}

asio::awaitable<std::expected<std::string, HttpError>> ResponseStream::read_all() {
  return transfer_->rest();
}

asio::awaitable<std::expected<Response, HttpError>> Client::request(Request request) const {
  return request_whole(options_, std::move(request));
}

asio::awaitable<std::expected<ResponseStream, HttpError>> Client::open(Request request) const {
  return open_stream(options_, std::move(request));
}

}  // namespace qb::http
