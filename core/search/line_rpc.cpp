/*
 * Sends one JSON-RPC request to a child and reads its output until the matching answer arrives,
 * and separately copies a child's error stream to the log. Bytes read past an answer stay in the
 * caller's buffer, so the same buffer must be passed to the next exchange on that pipe. Exchanges
 * on one pair of pipes must not overlap, since both would read and cut the same stream.
 */
#include "core/search/line_rpc.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/text/unicode.h"

namespace qb::search::line_rpc {

namespace asio = boost::asio;

namespace {

// A line longer than this without its end is not a protocol message.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// The id member as a non-negative integer, or none.
std::optional<std::uint64_t> message_id(const json::Json& value) {
  // An id that is a text, negative or absent gives none, which equals no awaited id, so such a
  // message is passed over.
  if (!value.is_object()) return std::nullopt;
  const json::Json* id = json::find_member(value, "id");
  if (id == nullptr) return std::nullopt;
  // Tested before the signed form, because an id above the signed 64-bit maximum would not survive
  // being read as int64_t.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const json::Json& params) {
  json::Json message = json::Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params;
  // JSON escapes line feeds inside texts, so the one added here is the only one and marks the end
  // of the message.
  return json::to_compact(message) + "\n";
}

asio::awaitable<std::expected<json::Json, std::string>> exchange(process::Pipe& in,
                                                                 process::Pipe& out,
                                                                 std::string& buffer,
                                                                 std::uint64_t id, std::string line,
                                                                 const ExchangeTexts& texts) {
  auto [write_error, written] =
      co_await asio::async_write(in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return std::unexpected(texts.writing);
  std::array<char, 8192> chunk{};
  bool ended = false;
  for (;;) {
    std::string candidate;
    // Lines already in the buffer are used up before more is read; waiting on the pipe first could
    // hang on an answer that is already here.
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      candidate = buffer.substr(0, end);
      buffer.erase(0, end + 1);
    } else if (ended) {
      if (buffer.empty()) co_return std::unexpected(texts.ended);
      // After the end of the stream, a last line without a line feed is still tried as a message.
      // The buffer is then empty, so the next round reports the end.
      candidate = std::exchange(buffer, std::string());
    } else {
      // Reached only while the buffer holds no line end, so many short lines together do not hit
      // the limit. Since the test comes before a read, the buffer can grow past 4194304 bytes by
      // at most one chunk of 8192.
      if (buffer.size() > kMaxLine) co_return std::unexpected(texts.reading);
      auto [read_error, n] =
          co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // Appended before the error is looked at, so bytes delivered together with an error are
      // kept.
      buffer.append(chunk.data(), n);
      if (read_error == asio::error::eof) {
        ended = true;
      } else if (read_error) {
        co_return std::unexpected(texts.reading);
      }
      continue;
    }
    const std::string_view trimmed = text::trim_unicode_whitespace(candidate);
    if (trimmed.empty()) continue;
    auto value = json::parse(std::string(trimmed));
    if (!value && !texts.skipped_line_warning.empty()) {
      log::write(log::Level::Warn, texts.target, texts.skipped_line_warning,
                 {{"error", value.error().message()}});
      continue;
    }
    if (!value) co_return std::unexpected(texts.parsing);
    // Passes over notifications and late answers: while 3 is awaited, an answer to an earlier
    // request 2 is dropped here.
    if (message_id(*value) != id) continue;
    if (const json::Json* error = json::find_member(*value, "error")) {
      const json::Json* message =
          error->is_object() ? json::find_member(*error, "message") : nullptr;
      if (message != nullptr && message->is_string())
        co_return std::unexpected(message->get<std::string>());
      co_return std::unexpected(std::string(texts.peer_error));
    }
    const json::Json* result = json::find_member(*value, "result");
    co_return result != nullptr ? *result : json::Json(nullptr);
  }
}

// Takes the pipe by value, so the coroutine owns it and can run detached from whoever started it.
asio::awaitable<void> log_lines(process::Pipe pipe, std::string_view target, std::string prefix) {
  std::string buffer;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [error, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk.data(), n);
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      // This view points into the buffer, so the line has to be logged before the erase below.
      std::string_view line(buffer.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      log::write(log::Level::Info, target, prefix + std::string(line));
      buffer.erase(0, end + 1);
    }
    if (error) break;
  }
  // Logs a last line that the child did not finish with a line feed.
  if (!buffer.empty()) log::write(log::Level::Info, target, prefix + buffer);
}

}  // namespace qb::search::line_rpc
