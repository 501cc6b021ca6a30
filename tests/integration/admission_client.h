#pragma once

// A blocking HTTP/1.1 client over one keep-alive connection to a loopback port, for the tests of
// the local web server: requests with any method, target and headers; answers read whole (a
// chunked body is joined); every read bounded by a receive time-out.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qb::server::web_server {

struct WebAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
};

class WebClient {
 public:
  explicit WebClient(std::uint16_t port) : port_(port), socket_(io_) { connect(); }

  // Sends one request (on a new connection when the last answer closed the one before); throws
  // when the connection fails.
  void send(std::string method, std::string target,
            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    namespace http = boost::beast::http;
    if (closed_) connect();
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.method_string(method);
    bool host = false;
    bool length = false;
    for (auto& [n, v] : headers) {
      req.insert(n, v);
      host = host || boost::beast::iequals(n, "host");
      length = length || boost::beast::iequals(n, "content-length");
    }
    if (!host)
      req.set(http::field::host, "127.0.0.1:" + std::to_string(socket_.remote_endpoint().port()));
    req.body() = std::move(body);
    // A given Content-Length is sent as it is (a head whose body never follows).
    if (!length) req.prepare_payload();
    http::write(socket_, req);
  }

  WebAnswer receive(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    WebAnswer out;
    out.status = parser.get().result_int();
    for (const auto& f : parser.get())
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = parser.get().body();
    out.chunked = parser.chunked();
    closed_ = !parser.get().keep_alive();
    return out;
  }

  WebAnswer request(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}) {
    const bool head = method == "HEAD";
    send(std::move(method), std::move(target), std::move(headers), std::move(body));
    return receive(head);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.close(ec);
    buffer_.clear();
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    closed_ = false;
  }

  std::uint16_t port_;
  bool closed_ = false;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace qb::server::web_server
