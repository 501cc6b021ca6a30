#include "server/web_server/router.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/json/json.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"
#include "server/web_server/static_files.h"

namespace qb::server::web_server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMount = "/qb";
// How long a stop waits for the requests and sockets still open.
constexpr auto kDetachLimit = std::chrono::milliseconds(3000);

using Handler = std::variant<HttpHandler, WsHandler>;

// One path of the table with the handler of each method it accepts.
struct CompiledRoute {
  std::string pattern;
  std::vector<std::string> segments;  // "{name}" captures
  RouteGroup group = RouteGroup::Public;
  std::vector<std::pair<Method, Handler>> methods;

  bool match(const std::vector<std::string_view>& parts,
             std::map<std::string, std::string, std::less<>>& params) const {
    if (parts.size() != segments.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& seg = segments[i];
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        if (parts[i].empty()) return false;
      } else if (seg != parts[i]) {
        return false;
      }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& seg = segments[i];
      if (seg.size() > 2 && seg.front() == '{')
        params.emplace(seg.substr(1, seg.size() - 2), std::string(parts[i]));
    }
    return true;
  }

  const Handler* handler_for(Method method) const {
    // HEAD is answered by the GET handler (the listener drops the body).
    const Method look = method == Method::Head ? Method::Get : method;
    for (const auto& [m, h] : methods) {
      if (m == look) return &h;
    }
    return nullptr;
  }

  std::string allow() const {
    std::string out;
    for (const auto& [m, h] : methods) {
      if (!out.empty()) out += ",";
      out += method_text(m);
      if (m == Method::Get) out += ",HEAD";
    }
    return out;
  }
};

constexpr std::array<std::string_view, 4> kIcons{"/favicon.ico", "/favicon-32x32.png",
                                                 "/favicon-16x16.png", "/apple-touch-icon.png"};

// The part of `path` below the static directory `dir` ("/assets/x.js" -> "/x.js"); none when
// `path` is not `dir` or below it.
std::optional<std::string_view> below(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir)) return std::nullopt;
  auto rest = path.substr(dir.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// Every path outside the mount: the dev-server proxy has an origin of its own, so nothing is
// served here.
Response outside_mount() {
  Response out = empty_response(404);
  out.set_header("Cache-Control", "no-store");
  return out;
}

Response preflight(const Request& request) {
  Response out = empty_response(200);
  out.set_header("Access-Control-Allow-Origin", "*");
  out.set_header("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
  const auto asked = request.header("access-control-request-headers");
  out.set_header("Access-Control-Allow-Headers", asked ? std::string(*asked) : "*");
  out.set_header("Vary", "origin, access-control-request-method, access-control-request-headers");
  return out;
}

class AppRouter final : public RequestRouter {
 public:
  AppRouter(WebServerState state, RouterSetup setup, std::vector<RouteDef> defs)
      : state_(std::move(state)),
        setup_(std::move(setup)),
        keys_{setup_.tokens.api_token, setup_.bridge_token, setup_.agent_token,
              setup_.current_agent_token} {
    for (auto& def : defs) {
      auto it = std::ranges::find_if(
          routes_, [&](const CompiledRoute& r) { return r.pattern == def.pattern; });
      if (it == routes_.end()) {
        CompiledRoute route;
        route.pattern = std::string(def.pattern);
        for (auto seg : split_path(def.pattern)) route.segments.emplace_back(seg);
        route.group = def.group;
        routes_.push_back(std::move(route));
        it = std::prev(routes_.end());
      }
      it->methods.emplace_back(def.method, std::move(def.handler));
    }
  }

  asio::awaitable<Response> handle(Request& request) override {
    auto answer = co_await dispatch(request, false);
    co_return with_cors(std::get<Response>(std::move(answer)));
  }

  asio::awaitable<WsAnswer> upgrade(Request& request) override {
    auto answer = co_await dispatch(request, true);
    if (auto* refusal = std::get_if<Response>(&answer))
      co_return WsAnswer(with_cors(std::move(*refusal)));
    co_return answer;
  }

  // The whole decision on the head: the preflight and the paths outside the mount are answered,
  // and a route's method, guard and websocket Origin are checked before its body is read.
  std::optional<Response> admit(Request& head) override {
    if (head.method == Method::Options) return with_cors(preflight(head));
    if (!head.path.starts_with("/qb/")) return with_cors(outside_mount());
    const std::string_view path = std::string_view(head.path).substr(kMount.size());
    std::map<std::string, std::string, std::less<>> params;
    const CompiledRoute* route = find_route(path, params);
    if (route == nullptr) return std::nullopt;  // static files and the fallback: nothing to guard
    auto refusal = refusal_for(*route, path, head);
    if (refusal) return with_cors(std::move(*refusal));
    return std::nullopt;
  }

 private:
  static Response with_cors(Response response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    return response;
  }

  asio::awaitable<WsAnswer> dispatch(Request& request, bool upgrade) {
    request.auth = setup_.tokens;
    if (request.method == Method::Options) co_return preflight(request);
    std::string_view full = request.path;
    if (!full.starts_with("/qb/")) co_return outside_mount();
    const std::string full_path(full);
    request.path = full_path.substr(kMount.size());
    const std::string_view path = request.path;

    std::map<std::string, std::string, std::less<>> params;
    if (const CompiledRoute* route = find_route(path, params)) {
      if (auto refusal = refusal_for(*route, path, request)) co_return std::move(*refusal);
      request.params = std::move(params);
      if (setup_.stub_handlers) {
        Response admitted = empty_response(204);
        admitted.set_header("x-qb-admitted", route->pattern);
        co_return admitted;
      }
      const Handler* handler = route->handler_for(request.method);
      if (const auto* ws = std::get_if<WsHandler>(handler)) {
        if (!upgrade) co_return empty_response(426);
        co_return co_await (*ws)(state_, request);
      }
      co_return co_await std::get<HttpHandler> (*handler)(state_, request);
    }

    // The web UI the program carries: its files and its pages.
    if (state_.web_ui && !is_bridge_path(full_path)) co_return state_.web_ui->serve(request, path);
    // The static files of the web UI directory.
    const bool read = request.method == Method::Get || request.method == Method::Head;
    for (std::string_view dir : {std::string_view("/assets"), std::string_view("/brand")}) {
      if (auto rest = below(path, dir)) {
        if (!read) co_return empty_response(405);
        co_return co_await serve_static_file(state_.web_dist / dir.substr(1), std::string(*rest));
      }
    }
    for (auto icon : kIcons) {
      if (path == icon) {
        if (!read) co_return empty_response(405);
        co_return co_await serve_static_file(state_.web_dist, std::string(icon));
      }
    }
    co_return co_await serve_index_fallback(state_.web_dist, full_path, setup_.builtin_index);
  }

  // The route of the table that `path` (without "/qb") matches, with its parameters.
  const CompiledRoute* find_route(std::string_view path,
                                  std::map<std::string, std::string, std::less<>>& params) const {
    const auto parts = split_path(path);
    for (const auto& route : routes_) {
      if (route.match(parts, params)) return &route;
      params.clear();
    }
    return nullptr;
  }

  // Why a request of a matched route may not reach its handler: a method the path does not
  // take (405), its group's guard, or the Origin of a websocket upgrade. Decided on the head.
  std::optional<Response> refusal_for(const CompiledRoute& route, std::string_view path,
                                      const Request& request) const {
    const Handler* handler = route.handler_for(request.method);
    if (!handler) {
      Response refused = empty_response(405);
      refused.set_header("Allow", route.allow());
      return refused;
    }
    const bool websocket = std::holds_alternative<WsHandler>(*handler);
    if (auto refusal = guard(route, path, request, websocket)) return refusal;
    // Every websocket of the table takes pages of the program's own origins only (its handler
    // may look again with a rule of its own).
    if (websocket && request.websocket_upgrade && !request_origin_allowed(state_, request.headers))
      return empty_response(403);
    return std::nullopt;
  }

  std::optional<Response> guard(const CompiledRoute& route, std::string_view path,
                                const Request& request, bool websocket) const {
    switch (route.group) {
      case RouteGroup::Api: {
        // Browsers cannot give a websocket upgrade headers, and agents are given the MCP
        // address with its token as a URL: only there does the query count.
        const bool query = (websocket && request.websocket_upgrade) || path == "/mcp";
        return auth::require_token(
            setup_.tokens, path, request,
            query ? auth::TokenPlaces::HeaderOrQuery : auth::TokenPlaces::Header);
      }
      case RouteGroup::ModelApi:
        return auth::require_model_api_key(keys_, path, request);
      case RouteGroup::Public:
        return std::nullopt;
    }
    return std::nullopt;
  }

  WebServerState state_;
  RouterSetup setup_;
  auth::ModelApiKeys keys_;
  std::vector<CompiledRoute> routes_;
};

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::shared_ptr<RequestRouter> make_router(WebServerState state, RouterSetup setup,
                                           std::vector<RouteDef> routes) {
  return std::make_shared<AppRouter>(std::move(state), std::move(setup), std::move(routes));
}

asio::awaitable<std::expected<void, std::string>> build_router(RouterInputs inputs,
                                                               rt::CancelReceiver shutdown) {
  if (!inputs.listener) co_return std::unexpected(std::string("listener has no local address"));
  if (inputs.routes.empty()) co_return std::unexpected(std::string("no routes to serve"));
  RouterSetup setup;
  std::filesystem::path web_dist = inputs.web_dist;
  if (inputs.web_ui) {
    // The program carries its web UI: no directory is looked at.
    web_dist.clear();
  } else if (auto checked = resolve_web_dist(web_dist); !checked) {
    // No web UI (the check logged why): the daemon runs and the built-in page stands in, as the
    // start-up line below says.
    setup.builtin_index = true;
  } else {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(web_dist, ec);
    if (ec) {
      co_return std::unexpected("Failed to resolve web dist path: " + ec.message());
    }
    web_dist = std::move(canonical);
  }
  const std::uint16_t port = inputs.listener->port();
  const std::string source = inputs.web_ui         ? inputs.web_ui->source
                             : setup.builtin_index ? std::string("the built-in page")
                                                   : web_dist.string();
  std::printf("[Quillbay] Web dashboard: http://127.0.0.1:%u/qb/, serving from %s\n",
              static_cast<unsigned>(port), source.c_str());

  WebServerState state;
  state.web_dist = web_dist;
  state.web_ui = inputs.web_ui;
  state.image_input = inputs.image_input;
  state.search_sources_enabled = inputs.search_sources_enabled;
  state.replace_provider_web_search = inputs.replace_provider_web_search;
  auto ex = co_await asio::this_coro::executor;
  if (inputs.pty_sessions)
    state.pty_manager = std::make_shared<pty::PtyManager>(inputs.pty_sessions, ex);
  state.tunnels = inputs.tunnels;
  state.channels = inputs.channels;
  state.web_channels = inputs.web_channels;
  {
    auto [tx, rx] = rt::broadcast_channel<std::string>(32);
    state.event_broadcast = std::make_shared<rt::BroadcastSender<std::string>>(std::move(tx));
  }
  http::Options client_options;
  client_options.redirects.max = 0;
  state.http_client = std::make_shared<const http::Client>(std::move(client_options));
  state.bridge_recorder = std::make_shared<BridgeRecorder>();
  state.bridge_token = inputs.bridge_token;
  state.port = port;
  state.preview_pages_port = inputs.preview_pages_port;
  state.ui_dev_origin = inputs.ui_dev_origin;

  setup.tokens = inputs.tokens;
  if (inputs.bridge_token) setup.bridge_token = *inputs.bridge_token;
  if (inputs.agent_token) setup.agent_token = *inputs.agent_token;
  setup.current_agent_token = inputs.current_agent_token;

  if (inputs.on_state) inputs.on_state(state);
  inputs.listener->attach(
      make_router(std::move(state), std::move(setup), std::move(inputs.routes)));
  std::printf("[Quillbay] Web server listening on http://127.0.0.1:%u\n",
              static_cast<unsigned>(port));
  std::fflush(stdout);

  co_await rt::wait_cancelled(shutdown);
  co_await inputs.listener->detach(kDetachLimit);
  co_return std::expected<void, std::string>{};
}

}  // namespace qb::server::web_server
