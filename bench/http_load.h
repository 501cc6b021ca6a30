#pragma once
// The load client of the HTTP benchmarks: one kept-alive connection on 127.0.0.1 that sends the
// same request again as soon as each answer has arrived, until told to stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qb::bench {

using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Counts every answer in `done` and those `ok` refuses in `failed`; answers of up to `body_limit`
// bytes are read.
inline boost::asio::awaitable<void> keep_alive_client(
    std::uint16_t port, const std::string& request, std::atomic<bool>& stop,
    std::atomic<long>& done, std::atomic<long>& failed, std::function<bool(const HttpAnswer&)> ok,
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max()) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
  co_await socket.async_connect(server, asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  while (!stop.load(std::memory_order_relaxed)) {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
    if (!ok(parser.get())) failed.fetch_add(1);
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qb::bench
