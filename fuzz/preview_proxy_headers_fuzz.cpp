// The header rules of the dev-server proxy on arbitrary headers: the input's lines are
// "name:value" headers of a browser's request and of a dev server's answer at once, the first
// line also a Location. Whatever the input, the program's cookies and bearer token never go to the
// dev server, a dev server's qb_ cookie never comes back, and nothing sent holds a control byte
// that was not in the input's own values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "fuzz/fuzz_support.h"
#include "server/preview/proxy/header_rules.h"

namespace {

using namespace qb;
namespace proxy = qb::server::preview::proxy;
using boost::beast::iequals;

// Tab is let through because it may stand inside a header value; the other bytes below 32 and byte
// 127 count as control.
bool has_control(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // byte without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  http::Headers headers;
  std::string_view first_line;
  std::size_t at = 0;
  // The bound includes text.size(), so empty input still gives one empty line. For "a:b\n" (4
  // bytes) the line starts are 0 and 4, then at becomes 5 and the loop ends.
  while (at <= text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto line = text.substr(at, end - at);
    if (at == 0) first_line = line;
    const auto colon = line.find(':');
    // The split is at the first colon, so later colons stay in the value, as do leading blanks and
    // a trailing '\r'. A line without a colon gives no header but can still be the first line used
    // below.
    if (colon != std::string_view::npos)
      headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    at = end + 1;
  }
  const std::string token = "tok-1";

  if (const auto location = proxy::rewrite_location(first_line, 5173))
    fuzz::check(!has_control(*location), "a Location sent holds no control byte");

  if (const auto cookie = proxy::forwarded_cookie_header(headers)) {
    fuzz::check(!has_control(*cookie), "the forwarded Cookie holds no control byte");
    fuzz::check(!cookie->empty(), "an empty Cookie is not sent");
  }
  // Both request builders get the same headers and token, so plain and WebSocket requests are held
  // to the same rules.
  for (const auto& list : {proxy::owner_request_headers(headers, token),
                           proxy::websocket_request_headers(headers, token)}) {
    int cookies = 0;
    for (const auto& h : list) {
      fuzz::check(!iequals(h.name, "host"), "Host is the proxy's own");
      if (iequals(h.name, "cookie")) {
        ++cookies;
        std::string_view rest = h.value;
        // Walks the cookie pairs: "a=1; b=2" gives the pieces "a=1" and " b=2". The last piece has
        // no semicolon after it and ends the loop once it is checked.
        for (;;) {
          const auto semi = rest.find(';');
          const auto piece = rest.substr(0, semi);
          const auto eq = piece.find('=');
          if (eq != std::string_view::npos) {
            auto name = piece.substr(0, eq);
            // Blanks around the name are dropped first, or " b" would not equal "b" and a padded
            // cookie of the program would go unnoticed.
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
              name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
              name.remove_suffix(1);
            fuzz::check(name != proxy::kOwnerCookie && name != proxy::kServerCookie,
                        "the program's cookies are not forwarded");
          }
          if (semi == std::string_view::npos) break;
          rest.remove_prefix(semi + 1);
        }
      }
      // Only the program's own token is barred; an Authorization header with other credentials may
      // pass.
      if (iequals(h.name, "authorization"))
        fuzz::check(!proxy::is_own_bearer(h.value, token), "the API token is not forwarded");
    }
    fuzz::check(cookies <= 1, "one Cookie header at most");
  }
  for (const auto& h : proxy::owner_response_headers(headers)) {
    fuzz::check(!proxy::is_hop_by_hop(h.name), "hop-by-hop headers are not passed back");
    if (iequals(h.name, "set-cookie")) {
      const auto name = proxy::set_cookie_name(h.value);
      // The prefix is compared without regard to case, so "QB_x" counts too.
      fuzz::check(!(name.size() >= 3 && iequals(name.substr(0, 3), "qb_")),
                  "a dev server's qb_ cookie is not passed back");
    }
  }
  for (const auto& h : proxy::shared_response_headers(headers, 5173)) {
    fuzz::check(!iequals(h.name, "set-cookie"), "shared mode passes no cookie");
    if (iequals(h.name, "location")) fuzz::check(!has_control(h.value), "a clean Location");
  }
  const auto offered = proxy::offered_protocols(headers);
  for (const auto& p : offered) fuzz::check(!p.empty(), "no empty protocol is offered");
  // The first line now stands for the protocol the dev server answered with, and a choice must
  // equal it byte for byte.
  if (const auto chosen = proxy::chosen_protocol(first_line, offered))
    fuzz::check(*chosen == first_line, "the chosen protocol is the dev server's own");
  (void)proxy::check_websocket_handshake(first_line, headers);
  return 0;
}
