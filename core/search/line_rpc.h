#pragma once

// JSON-RPC 2.0 over a child's standard streams, one message per line: the request line, one
// request's exchange (write it, then read lines until the answer with its id is in) and the
// logging of a child's error stream line by line. Used by the plugin sign-in sessions and the
// web search tool runtime.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/process/child.h"

namespace qb::search::line_rpc {

// {"jsonrpc":"2.0","id":..,"method":..,"params":..} compactly, with the line end.
std::string request_line(std::uint64_t id, std::string_view method, const json::Json& params);

// The texts one exchange fails with.
struct ExchangeTexts {
  std::string serializing;
  std::string writing;
  std::string reading;          // a read error, or a line longer than the protocol allows
  std::string ended;            // the output ended before the answer
  std::string parsing;          // a line that is not JSON
  std::string_view peer_error;  // an error answer without a text message
  // When set, a line that is not JSON is logged as this warning under `target` and skipped
  // instead of failing the exchange (a peer that prints its own lines on standard output).
  std::string_view skipped_line_warning = {};
  std::string_view target = {};
};

// Writes `line` to `in` and reads `out` (keeping what is read beyond the answer in `buffer`)
// until the answer whose id is `id`: its "result" (null when absent), or the error answer's
// message. Empty lines and answers to other ids are skipped. Not bounded: the caller races it.
boost::asio::awaitable<std::expected<json::Json, std::string>> exchange(
    process::Pipe& in, process::Pipe& out, std::string& buffer, std::uint64_t id, std::string line,
    const ExchangeTexts& texts);

// Logs every line of `pipe` at info level under `target` (a text of static storage), each
// after `prefix`, until the stream ends.
boost::asio::awaitable<void> log_lines(process::Pipe pipe, std::string_view target,
                                       std::string prefix);

}  // namespace qb::search::line_rpc
