// A request as anything on this machine may send it to the program's listener: the head reader,
// the listener's own checks of the head and the route table's admission, all decided before a
// body is read. A head the parser refuses gets 400 or 431; a head the listener refuses gets 400,
// 421 or 431 and had not exactly one Host that names it; a head the route table admits to one of
// its API routes presented that route's token where the route takes it (the Authorization header,
// or the query only for a websocket upgrade and the MCP endpoint); a body's framing error is a
// 400 or the body limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>

#include "core/http/headers.h"
#include "fuzz/fuzz_support.h"
#include "server/routes.h"
#include "server/web_server/auth.h"
#include "server/web_server/request_head.h"
#include "server/web_server/router.h"

namespace {

using namespace qb;
using namespace qb::server::web_server;

constexpr std::uint16_t kPort = 12358;
const std::string kApi(64, 'a');
const std::string kMcp(64, 'c');
const std::vector<std::string> kTunnels{"https://abc.trycloudflare.com"};

RequestRouter& router() {
  static const std::shared_ptr<RequestRouter> table = [] {
    WebServerState state;
    state.port = kPort;
    RouterSetup setup;
    setup.tokens = {kApi, kMcp};
    setup.bridge_token = std::string(64, 'b');
    setup.agent_token = std::string(64, 'd');
    setup.stub_handlers = true;
    return make_router(state, setup, server::routes::table());
  }();
  return *table;
}

bool pattern_matches(std::string_view pattern, std::string_view path) {
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{')) {
      if (have[i].empty()) return false;
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

// The API route of the table that takes this request's method and path, if any.
const RouteDef* api_route(const Request& head, std::string_view path) {
  static const auto table = server::routes::table();
  const Method method = head.method == Method::Head ? Method::Get : head.method;
  for (const auto& route : table) {
    if (route.method == method && pattern_matches(route.pattern, path))
      return route.group == RouteGroup::Api ? &route : nullptr;
  }
  return nullptr;
}

// An admitted request to an API route presented its token where the route takes it.
void check_admitted(const Request& head) {
  if (!head.path.starts_with("/qb/")) return;
  const std::string_view path = std::string_view(head.path).substr(3);
  const RouteDef* route = api_route(head, path);
  if (route == nullptr) return;
  const bool mcp = path == "/mcp";
  const std::string& right = mcp ? kMcp : kApi;
  const bool query =
      mcp || (std::holds_alternative<WsHandler>(route->handler) && head.websocket_upgrade);
  const auto presented = query ? auth::request_token(head) : auth::bearer_token(head.headers);
  fuzz::check(presented && *presented == right, "admitted without the route's token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  RequestParser parser;
  prepare_parser(parser);
  const auto ec = parse_head(text, parser);
  if (ec) {
    const auto status = malformed_status(ec);
    fuzz::check(!status || *status == 400 || *status == 431, "status of a refused head");
    return 0;
  }
  Request head = request_from_head(parser.get(), boost::asio::ip::make_address("127.0.0.1"));
  if (auto refused = check_head(head, kPort, kTunnels)) {
    const unsigned status = refused->status;
    fuzz::check(status == 400 || status == 421 || status == 431, "status of a refused Host");
    return 0;
  }
  fuzz::check(http::count_headers(head.headers, "host") == 1, "one Host");
  fuzz::check(host_names_listener(*head.header("host"), kPort, kTunnels), "Host names the server");
  if (!router().admit(head)) check_admitted(head);

  // The body as the listener reads it, with a small limit.
  if (!parser.is_done()) {
    parser.body_limit(1 << 16);
    boost::system::error_code body_ec;
    // The head's bytes were consumed; what follows in the input is the body.
    const std::size_t head_size = text.find("\r\n\r\n");
    if (head_size != std::string_view::npos) {
      text.remove_prefix(head_size + 4);
      while (!text.empty() && !parser.is_done()) {
        const auto used = parser.put(boost::asio::buffer(text.data(), text.size()), body_ec);
        text.remove_prefix(used);
        if (body_ec == boost::beast::http::error::need_more) {
          body_ec = {};
          if (used == 0) break;
          continue;
        }
        if (body_ec) break;
      }
      if (body_ec && body_ec != boost::beast::http::error::body_limit) {
        const auto status = malformed_status(body_ec);
        fuzz::check(!status || *status == 400, "status of a broken body");
      }
    }
  }
  return 0;
}
