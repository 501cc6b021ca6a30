#pragma once

// What a listener decides on a request's head alone, before a router sees it: the head's own form
// (its size, the number of its fields, a target in origin form, one Host) and whether its Host
// names this listener. A page that reaches 127.0.0.1 under a name of its own (DNS rebinding)
// sends that name as its Host and is turned away here, on every listener and every route. The
// parser set-up and the answers to the heads the parser refuses live here too, so that the
// listener and the fuzz program of the head reader share them.

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_server/http.h"

namespace qb::server::web_server {

// The largest request head (request line and fields) and the most fields it may have.
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;
inline constexpr std::size_t kHeadFieldLimit = 100;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets a parser up as the listener reads a request: the head limit, and no body limit until the
// route's limit is known.
void prepare_parser(RequestParser& parser);

// Puts `bytes` into the parser until its head is complete or refused: the parser's error, or
// need_more when the bytes end before the head does.
boost::system::error_code parse_head(std::string_view bytes, RequestParser& parser);

// The status a request gets when the parser refused it (its head, or its body's framing):
// 431 for a head over its limit, 400 for anything malformed. None when no answer can be given:
// the connection ended or failed, or a body went over its limit (the caller answers 413).
std::optional<unsigned> malformed_status(const boost::system::error_code& ec);

// The request record of a parsed head (no body yet): the method, the target as sent, the decoded
// path with its "/qb" prefix, the query, the fields and the peer.
Request request_from_head(const RequestParser::value_type& head,
                          const boost::asio::ip::address& peer);

// Whether a Host value names a listener bound on `port` of this machine: "127.0.0.1",
// "localhost" or "[::1]", with ":<port>" (left out only when the port is 80); or the host of one
// of `public_urls` (the running tunnels' addresses), with that URL's port or none. ASCII case is
// ignored; nothing else is accepted (no other loopback address, no trailing dot, no user part).
bool host_names_listener(std::string_view host, std::uint16_t port,
                         const std::vector<std::string>& public_urls);

// The listener's own refusal of a head, or none when a router may look at it: 400 for a target
// that is not a path, for no Host or more than one; 431 for more than kHeadFieldLimit fields;
// 421 for a Host that names something else (host_names_listener).
std::optional<Response> check_head(const Request& head, std::uint16_t port,
                                   const std::vector<std::string>& public_urls);

}  // namespace qb::server::web_server
