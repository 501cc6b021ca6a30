/*
 * Two request routers, one for the preview's pages and one that passes requests to a forwarder. In
 * both, handle and upgrade share a single routing path and differ only in a flag, while admit can
 * answer a request early from its head. The site's tokens are put on a request before any check or
 * handler here uses it. The pages router strips the "/qb" prefix, splits the rest into parts and
 * picks a handler by their count and values; what matches no route gets 404.
 */
#include "server/preview/router.h"

#include <utility>
#include <vector>

#include "core/auth/pair/owner_sessions.h"
#include "server/api/files.h"
#include "server/preview/chat.h"
#include "server/preview/owner.h"
#include "server/preview/share.h"
#include "server/web_server/router.h"
#include "server/web_server/static_files.h"

namespace qb::server::preview {

namespace asio = boost::asio;
using web_server::Method;
using web_server::Request;
using web_server::Response;
using web_server::WsAnswer;

namespace {

bool is_read(Method method) {
  return method == Method::Get || method == Method::Head;
}

Response refuse_method(std::string allow) {
  Response out = web_server::empty_response(405);
  out.set_header("Allow", std::move(allow));
  return out;
}

Response nothing_here() {
  return web_server::empty_response(404);
}

class PagesRouter final : public web_server::RequestRouter {
 public:
  explicit PagesRouter(PreviewSite site) : site_(std::move(site)) {}

  // std::get throws if the answer holds anything but a Response, so each branch that dispatch can
  // reach with upgrade false has to yield one. The websocket branch in owner_route is reached only
  // with the flag true.
  asio::awaitable<Response> handle(Request& request) override {
    auto answer = co_await dispatch(request, false);
    co_return std::get<Response>(std::move(answer));
  }

  asio::awaitable<WsAnswer> upgrade(Request& request) override {
    co_return co_await dispatch(request, true);
  }

  // A chat upload that is not the owner's is refused before its body (up to 64 MiB) is read.
  std::optional<Response> admit(Request& head) override {
    // The path still has its prefix here, since dispatch has not run. Dropping three characters
    // turns "/qb/preview/u/abc/chat/uploads" into "/preview/u/abc/chat/uploads", which gives the
    // five parts tested below. Returning nullopt lets the request go on to normal routing.
    if (!head.path.starts_with("/qb/")) return std::nullopt;
    const auto parts = web_server::split_path(std::string_view(head.path).substr(3));
    const bool upload = parts.size() == 5 && parts[0] == "preview" && parts[1] == "u" &&
                        parts[3] == "chat" && parts[4] == "uploads";
    if (!upload || head.method != Method::Post) return std::nullopt;
    // may_upload gives is_owner nothing but the request, so the tokens must be on it first.
    head.auth = site_.tokens;
    if (may_upload(head)) return std::nullopt;
    return web_server::empty_response(401);
  }

 private:
  bool may_upload(const Request& request) const {
    return pages_origin_allowed(request, site_.origins.pages) && is_owner(request);
  }

  // Rewrites request.path without "/qb", so handlers see "/preview/..." paths. The parts are
  // views, so request.path must not change again while they are in use.
  asio::awaitable<WsAnswer> dispatch(Request& request, bool upgrade) {
    request.auth = site_.tokens;
    const std::string full = request.path;
    if (!full.starts_with("/qb/")) co_return nothing_here();
    request.path = full.substr(3);
    const auto parts = web_server::split_path(request.path);
    if (parts.size() >= 3 && parts[0] == "preview" && parts[1] == "u" && !parts[2].empty()) {
      request.params.emplace("slug", std::string(parts[2]));
      co_return co_await owner_route(request, parts, upgrade);
    }
    // Owner routes are the only ones that can take an upgrade, so they are matched above and every
    // other upgrade stops here.
    if (upgrade) co_return nothing_here();
    if (parts.size() == 3 && parts[0] == "preview" && parts[1] == "s" && !parts[2].empty()) {
      request.params.emplace("share_id", std::string(parts[2]));
      if (is_read(request.method)) co_return co_await handle_share_page(site_, request);
      if (request.method == Method::Post) co_return co_await handle_share_submit(site_, request);
      co_return refuse_method("GET,HEAD,POST");
    }
    if (parts.size() >= 2 && parts[0] == "preview" && parts[1] == "assets") {
      if (!is_read(request.method)) co_return refuse_method("GET,HEAD");
      if (site_.pages.asset) {
        if (auto asset = site_.pages.asset(request)) co_return std::move(*asset);
      }
      co_return nothing_here();
    }
    // The web UI's own files, which the preview app page (the web UI's index.html) loads.
    if (parts.size() >= 2 && (parts[0] == "assets" || parts[0] == "brand")) {
      if (!is_read(request.method)) co_return refuse_method("GET,HEAD");
      // The web UI object, when set, gets the whole path. Otherwise the first part picks the
      // directory under web_dist and is cut from the path: for "/assets/app.js", substr(7) leaves
      // "/app.js".
      if (site_.state.web_ui) co_return site_.state.web_ui->serve(request, request.path);
      const std::string dir(parts[0]);
      co_return co_await web_server::serve_static_file(site_.state.web_dist / dir,
                                                       request.path.substr(dir.size() + 1));
    }
    co_return nothing_here();
  }

  // Needs at least three parts, which dispatch has checked; with exactly three there is no
  // parts[3], so tail is empty.
  asio::awaitable<WsAnswer> owner_route(Request& request,
                                        const std::vector<std::string_view>& parts, bool upgrade) {
    const std::string_view tail = parts.size() == 3 ? "" : parts[3];
    const std::size_t depth = parts.size();
    if (depth == 4 && tail == "chat") {
      if (!upgrade) {
        if (!is_read(request.method)) co_return refuse_method("GET,HEAD");
        co_return web_server::empty_response(426);
      }
      co_return co_await chat::handle_upgrade(site_, request);
    }
    if (upgrade) co_return nothing_here();
    if (depth == 5 && tail == "chat" && parts[4] == "uploads") {
      if (request.method != Method::Post) co_return refuse_method("POST");
      // The same test as in admit, repeated so that the upload handler's guard does not depend on
      // admit having run.
      if (!may_upload(request)) co_return web_server::empty_response(401);
      co_return co_await api::files::upload_chat_file(site_.state, request);
    }
    const bool page = depth == 3;
    const bool bootstrap = depth == 4 && tail == "bootstrap";
    const bool content = depth == 4 && tail == "content";
    if (!page && !bootstrap && !content) co_return nothing_here();
    if (!is_read(request.method)) co_return refuse_method("GET,HEAD");
    // Comes before all three handlers, so a request carrying a ticket is answered with a redirect
    // and never reaches them.
    if (auto traded = trade_ticket(site_, request)) co_return std::move(*traded);
    if (page) co_return co_await handle_page(site_, request);
    if (bootstrap) co_return co_await handle_bootstrap(site_, request);
    co_return co_await handle_content(site_, request);
  }

  PreviewSite site_;
};

class ProxyRouter final : public web_server::RequestRouter {
 public:
  ProxyRouter(PreviewSite site, ProxyForwarder forwarder)
      : site_(std::move(site)), forwarder_(std::move(forwarder)) {}

  asio::awaitable<Response> handle(Request& request) override {
    request.auth = site_.tokens;
    auto answer = co_await proxy_request(site_, forwarder_, request, false);
    co_return std::get<Response>(std::move(answer));
  }

  asio::awaitable<WsAnswer> upgrade(Request& request) override {
    request.auth = site_.tokens;
    co_return co_await proxy_request(site_, forwarder_, request, true);
  }

  // Only a refusal matters here: a successful selection is dropped, and proxy_request later works
  // from the request itself.
  std::optional<Response> admit(Request& head) override {
    head.auth = site_.tokens;
    auto selection = admit_proxy_request(site_, head, head.websocket_upgrade);
    if (!selection) return std::move(selection.error());
    return std::nullopt;
  }

 private:
  PreviewSite site_;
  ProxyForwarder forwarder_;
};

}  // namespace

// Returns nullopt when the target has no ticket. With one, the answer is a 302 to the target
// split_ticket gives, even if redeeming fails; the cookie is added only when the ticket is
// redeemed and a session is issued. A HEAD request redeems a ticket just as a GET does.
std::optional<Response> trade_ticket(const PreviewSite& site, const Request& request) {
  auto split = split_ticket(request.target);
  if (!split.ticket) return std::nullopt;
  Response out = web_server::empty_response(302);
  out.set_header("Location", split.target);
  if (site.tickets->redeem(*split.ticket)) {
    if (auto session = auth::pair::owner_sessions().issue())
      out.headers.push_back({"Set-Cookie", owner_session_cookie(*session)});
  }
  return with_no_store(std::move(out));
}

std::shared_ptr<web_server::RequestRouter> make_pages_router(PreviewSite site) {
  return std::make_shared<PagesRouter>(std::move(site));
}

std::shared_ptr<web_server::RequestRouter> make_proxy_router(PreviewSite site,
                                                             ProxyForwarder forwarder) {
  return std::make_shared<ProxyRouter>(std::move(site), std::move(forwarder));
}

}  // namespace qb::server::preview
