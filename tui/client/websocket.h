#pragma once

// One client websocket of the dashboard on the runtime: connect (5 s) and handshake (10 s) with
// the bearer token in the Authorization header, then frames read and written one at a time.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qb::tui::client {

inline constexpr std::chrono::seconds kSocketConnectTimeout{5};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// One result of reading the socket.
struct SocketItem {
  enum class Kind : std::uint8_t { Text, Binary, Closed, End, ReadError };
  Kind kind = Kind::End;
  std::string text;  // Text: the frame; ReadError: the error text
};

class Websocket {
 public:
  ~Websocket();
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;

  // Opens `url` (ws://host[:port]/path?query); the error text when it cannot.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Websocket>, std::string>> connect(
      std::string url, std::optional<std::string> authorization,
      std::chrono::steady_clock::duration connect_timeout = kSocketConnectTimeout,
      std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout);

  boost::asio::awaitable<SocketItem> read();
  // Writes one text frame; the error text on failure.
  boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text);
  // Sends a close frame (bounded by the handshake time-out); the outcome is ignored.
  boost::asio::awaitable<void> close();

 private:
  struct Impl;
  explicit Websocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::tui::client
