/*
 * Answers the window's command and event requests in one router and the UI's pages in another, and
 * decides which paths count as pages. Every way into UiRouter passes refusal() first. A command
 * then goes from the POST body through dispatch into a JSON answer, while an event socket runs two
 * coroutines, one for each direction. The page router and the daemon's web UI files share
 * serve_ui_path, so both answer from an asset table under a content security policy built the same
 * way.
 */
#include "desktop/ui_server.h"

#include <algorithm>
#include <vector>

#include "core/json/parse.h"
#include "core/rt/task.h"
#include "core/util/constant_time.h"
#include "desktop/app.h"
#include "desktop/ui_commands.h"
#include "server/routes.h"
#include "server/web_server/auth.h"
#include "server/web_server/origin.h"

namespace qb::desktop::ui {

namespace asio = boost::asio;
namespace web = server::web_server;

namespace {

constexpr std::string_view kCommandPath = "/qb/ui/";
constexpr std::string_view kEventsPath = "/qb/ui/events";

web::Response answer(unsigned status, std::string_view key, json::Json value) {
  json::Json body = json::object_with_room(1);
  body[std::string(key)] = std::move(value);
  return web::json_response(status, json::to_compact(body));
}

class UiRouter final : public web::RequestRouter {
 public:
  UiRouter(App& app, std::string token, std::uint16_t port)
      : app_(app), token_(std::move(token)), port_(port) {}

  // Decided on the head, so that a command's body is read only for the window's own page.
  std::optional<web::Response> admit(web::Request& head) override {
    // An empty optional lets the request continue. Passing the upgrade flag applies the query
    // token and origin rules to a websocket already at this stage.
    return refusal(head, head.websocket_upgrade);
  }

  asio::awaitable<web::Response> handle(web::Request& request) override {
    if (auto refused = refusal(request, false)) co_return std::move(*refused);
    if (request.method != web::Method::Post) co_return web::empty_response(405);
    // The path must begin with the seven-character prefix, since substr throws on a shorter one:
    // "/qb/ui/list_agents" gives "list_agents".
    const std::string name = request.path.substr(kCommandPath.size());
    // An empty body is passed on as null arguments, which commands without required arguments
    // accept.
    json::Json args = nullptr;
    if (!request.body.empty()) {
      auto parsed = json::parse(request.body);
      if (!parsed) co_return answer(400, "error", "invalid JSON body: " + parsed.error().message());
      args = std::move(*parsed);
    }
    auto result = co_await dispatch(app_, name, std::move(args), port_);
    if (result) co_return answer(200, "ok", std::move(*result));
    using Kind = DispatchError::Kind;
    // MissingState and Failed answer 200 with an "error" member, so a page has to look at the body
    // and not only at the status.
    const unsigned status = result.error().kind() == Kind::UnknownCommand ? 404
                            : result.error().kind() == Kind::InvalidArgs  ? 400
                                                                          : 200;
    co_return answer(status, "error", result.error().message());
  }

  asio::awaitable<web::WsAnswer> upgrade(web::Request& request) override {
    if (auto refused = refusal(request, true)) co_return std::move(*refused);
    if (request.path != kEventsPath) co_return web::empty_response(404);
    // The session runs after this call has returned, so it captures the application itself and
    // neither `this` nor the request. The application must outlive its open sockets.
    App& app = app_;
    co_return web::WsSession{[&app](std::shared_ptr<web::WebSocket> socket) {
      return run_events(app, std::move(socket));
    }};
  }

 private:
  // Direct local requests only, then the token: the bearer header, or on a websocket upgrade
  // the `token` query value; an upgrade must come from a page of the program's own origins
  // (the socket reads and injects the application's events).
  std::optional<web::Response> refusal(const web::Request& request, bool upgrade) const {
    // The order sets the status: a request that is not local gets 403 whatever token it has, a
    // missing or wrong token gets 401, and an upgrade with a good token but a foreign origin gets
    // 403.
    if (!web::auth::is_local_request(request)) return web::empty_response(403);
    std::optional<std::string> presented =
        upgrade ? web::auth::request_token(request) : web::auth::bearer_token(request.headers);
    if (!presented || !util::constant_time_eq(token_, *presented)) return web::empty_response(401);
    if (upgrade && !web::origin_allowed(request.headers, port_, {}))
      return web::empty_response(403);
    return std::nullopt;
  }

  // The application's events go out from a task of their own while this coroutine reads the
  // page's events, so that one send and one receive at most are outstanding; the session ends
  // when the page goes.
  static asio::awaitable<void> run_events(App& app, std::shared_ptr<web::WebSocket> socket) {
    auto ex = co_await asio::this_coro::executor;
    // app.events() is evaluated before the reader starts, so events that the page's first frame
    // causes are already received for forwarding.
    auto writer = rt::spawn(ex, forward_app_events(app.events(), socket));
    co_await read_page_events(app, socket);
    // The writer may be waiting for an event that never comes, so it is aborted, then joined so
    // that it has ended before the session does.
    writer.abort();
    (void)co_await writer.join();
  }

  static asio::awaitable<void> forward_app_events(rt::BroadcastReceiver<AppEvent> events,
                                                  std::shared_ptr<web::WebSocket> socket) {
    for (;;) {
      auto event = co_await events.recv();
      if (!event) {
        // Lagging means that some events were dropped for this slow receiver; the socket stays
        // open and goes on with the later ones.
        if (event.error().is_lagged()) continue;
        co_return;
      }
      json::Json frame = json::object_with_room(2);
      frame["event"] = event->name;
      frame["payload"] = std::move(event->payload);
      web::WsMessage message{false, json::to_compact(frame)};
      if (!co_await socket->send(std::move(message))) co_return;
    }
  }

  static asio::awaitable<void> read_page_events(App& app, std::shared_ptr<web::WebSocket> socket) {
    for (;;) {
      auto message = co_await socket->receive();
      if (!message) co_return;
      auto frame = json::parse(message->data);
      // A frame that is not a JSON object, or has no string "event", is skipped without closing
      // the socket.
      if (!frame || !frame->is_object()) continue;
      const auto* name = json::find_member(*frame, "event");
      if (name == nullptr || !name->is_string()) continue;
      const auto* payload = json::find_member(*frame, "payload");
      app.emit(name->get<std::string>(), payload != nullptr ? *payload : json::Json(nullptr));
    }
  }

  App& app_;
  std::string token_;
  std::uint16_t port_;
};

// The UI's pages and files; they answer whether the daemon runs or not.
class UiPageRouter final : public web::RequestRouter {
 public:
  UiPageRouter(UiAssetTable table, std::string csp) : table_(table), csp_(std::move(csp)) {}

  asio::awaitable<web::Response> handle(web::Request& request) override {
    std::string_view path = request.path;
    // The min keeps remove_prefix within the string, as going past its end is undefined.
    // "/qb/app.js" becomes "/app.js", and "/qb" becomes empty.
    path.remove_prefix(std::min(path.size(), kMount.size()));
    co_return serve_ui_path(table_, request, path, csp_);
  }

  asio::awaitable<web::WsAnswer> upgrade(web::Request&) override {
    co_return web::empty_response(404);
  }

 private:
  static constexpr std::string_view kMount = "/qb";
  UiAssetTable table_;
  std::string csp_;
};

// The first path segments under /qb/ that the daemon's routes and the window's endpoints take.
const std::vector<std::string>& reserved_segments() {
  static const std::vector<std::string> segments = [] {
    std::vector<std::string> out{"ui"};
    for (const auto& route : server::routes::table()) {
      std::string_view pattern = route.pattern;
      if (pattern.starts_with('/')) pattern.remove_prefix(1);
      // Takes the text up to the next slash, or all of it when there is none: "/a/b" gives "a".
      // Routes that share a first segment add it once.
      std::string first(pattern.substr(0, pattern.find('/')));
      if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(std::move(first));
    }
    return out;
  }();
  return segments;
}

}  // namespace

bool is_ui_page_path(std::string_view path) {
  // "/qb" itself is a page, but "/qbx" is not, because anything longer needs the slash.
  if (path == "/qb") return true;
  if (!path.starts_with("/qb/")) return false;
  path.remove_prefix(4);
  const std::string_view first = path.substr(0, path.find('/'));
  const auto& reserved = reserved_segments();
  // Whole segments are compared: "/qb/ui/events" is reserved through "ui", while "/qb/uix" is a
  // page unless a route begins with that segment.
  return std::find(reserved.begin(), reserved.end(), first) == reserved.end();
}

std::shared_ptr<web::RequestRouter> make_ui_page_router(UiAssetTable table, std::uint16_t port,
                                                        std::string_view release_origin) {
  return std::make_shared<UiPageRouter>(table, content_security_policy(port, release_origin));
}

std::shared_ptr<const web::WebUiFiles> make_web_ui_files(UiAssetTable table, std::uint16_t port,
                                                         std::string_view release_origin) {
  const UiAsset* index = find_asset(table, "/index.html");
  if (index == nullptr) return nullptr;
  auto html = brotli_decode(index->brotli);
  // An index page that fails to decode counts the same as a missing one: the caller gets null.
  if (!html) return nullptr;
  auto files = std::make_shared<web::WebUiFiles>();
  files->source = "the web UI built into the program";
  files->index_html = std::move(*html);
  // The lambda outlives this call, so it holds its own table and finished policy; release_origin
  // is a view and is read only here.
  files->serve = [table, csp = content_security_policy(port, release_origin)](
                     const web::Request& request, std::string_view path) {
    return serve_ui_path(table, request, path, csp);
  };
  return files;
}

std::shared_ptr<web::RequestRouter> make_ui_router(App& app, std::string token,
                                                   std::uint16_t port) {
  return std::make_shared<UiRouter>(app, std::move(token), port);
}

}  // namespace qb::desktop::ui
