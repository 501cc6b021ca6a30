/*
 * Turns the head of an HTTP request into a Request record and decides whether a router may see it.
 * A parser is set up by prepare_parser, and its errors are turned into a status, or into no
 * answer, by malformed_status. An accepted head goes through request_from_head to check_head,
 * which ends with the Host comparison in host_names_listener. Nothing is kept between calls; the
 * port and the public URLs are passed in.
 */
#include "server/web_server/request_head.h"

#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text/unicode.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"

namespace qb::server::web_server {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view without_query(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// For "/a?x=1#f" this gives "x=1"; a target without "?" gives an empty string.
std::string query_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto rest = target.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

// Decimal digits only, at most five, no more than 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  // Five digits at most keep the value within unsigned (99999); the range check below then refuses
  // 65536 to 99999.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr must reach the end, or "80x" would pass as 80. Leading zeros are accepted: "00080" is 80.
  if (ec != std::errc{} || ptr != end || value > std::numeric_limits<std::uint16_t>::max())
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The IPv6 name keeps its brackets because host_names_listener compares it with them.
constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "[::1]"};

}  // namespace

void prepare_parser(RequestParser& parser) {
  parser.header_limit(kHeadLimit);
  // The route's own limit is set once the target is known.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

error_code parse_head(std::string_view bytes, RequestParser& parser) {
  // Makes the parser stop at the end of the head and leave the body bytes alone.
  parser.eager(false);
  while (!parser.is_header_done()) {
    error_code ec;
    const auto used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // The parser may consume the request line and still ask for more, so it is called again with
    // the rest. If it consumed nothing, the head is incomplete and the error is returned, which
    // also ends the loop.
    if (ec == bhttp::error::need_more && used > 0) continue;
    if (ec) return ec;
  }
  return {};
}

std::optional<unsigned> malformed_status(const error_code& ec) {
  // Error numbers are only unique within a category, so a socket error must not reach the cast
  // below; bad_method merely serves to name the HTTP category.
  if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
    return std::nullopt;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::header_limit:
    case bhttp::error::buffer_overflow:
      return 431;
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    case bhttp::error::need_more:
    case bhttp::error::need_buffer:
    case bhttp::error::body_limit:
    case bhttp::error::bad_alloc:
    case bhttp::error::stale_parser:
    case bhttp::error::short_read:
      return std::nullopt;
    default:
      return 400;
  }
}

Request request_from_head(const RequestParser::value_type& head,
                          const boost::asio::ip::address& peer) {
  Request out;
  out.method = parse_method(std::string_view(head.method_string()));
  out.method_token = std::string(head.method_string());
  out.target = std::string(head.target());
  // The query is cut off before decoding, so an encoded "?" (%3F) stays part of the path.
  out.path = auth::percent_decode(without_query(out.target));
  out.query = query_of(out.target);
  out.headers.reserve(std::distance(head.begin(), head.end()));
  // Repeated fields are kept as separate entries, which check_head needs to count the Host
  // headers.
  for (const auto& field : head)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.peer = peer;
  out.websocket_upgrade = boost::beast::websocket::is_upgrade(head);
  return out;
}

bool host_names_listener(std::string_view host, std::uint16_t port,
                         const std::vector<std::string>& public_urls) {
  // name and port_text are views into this string, so it must outlive them.
  const std::string lowered = text::ascii_lower(host);
  std::string_view name = lowered;
  std::optional<std::string_view> port_text;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    // A bare "::1" splits at its first colon into an empty name and the port text ":1", which is
    // refused.
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  std::optional<std::uint16_t> given;
  if (port_text) {
    given = port_number(*port_text);
    // "localhost:" has a port text that is empty, not absent, and is refused too.
    if (!given) return false;
  }
  if (name.empty()) return false;
  for (auto loopback : kLoopbackNames) {
    // With port 12358, "localhost:12358" matches and plain "localhost" does not. A loopback name
    // is settled here and is not looked up among the public URLs.
    if (name == loopback) return given ? *given == port : port == 80;
  }
  for (const auto& url : public_urls) {
    const auto parsed = parse_origin(url);
    if (!parsed || parsed->host != name) continue;
    // An https URL without a port parses as 443, so its host matches alone or with ":443", but not
    // with ":80".
    if (!given || given == parsed->port) return true;
  }
  return false;
}

std::optional<Response> check_head(const Request& head, std::uint16_t port,
                                   const std::vector<std::string>& public_urls) {
  if (!head.target.starts_with('/')) return empty_response(400);
  if (head.headers.size() > kHeadFieldLimit) return empty_response(431);
  // Must come before the next check, which dereferences the Host header without testing it.
  if (http::count_headers(head.headers, "host") != 1) return empty_response(400);
  if (!host_names_listener(*head.header("host"), port, public_urls)) return empty_response(421);
  return std::nullopt;
}

}  // namespace qb::server::web_server
