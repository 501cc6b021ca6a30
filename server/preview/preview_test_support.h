/*
 * A test builds a SiteFixture, registers a server or file preview on it and hands a handler with a
 * request to run(), which drives the coroutine to its end and returns the answer. Registry, ticket
 * store and site read the same `now` through lambdas, so moving that one field moves time for all
 * of them. The free functions build requests and headers that agree with the fixture's token and
 * ports.
 */
#pragma once

// What the preview route tests share: a registry on a hand-driven clock, a site over it whose
// renderers record what they were given, requests as a browser or a native client sends them,
// and the runtime the handlers run on.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/pair/owner_sessions.h"
#include "core/previews/store.h"
#include "core/rt/runtime.h"
#include "server/preview/site.h"
#include "server/web_server/http.h"

namespace qb::server::preview::testing {

// Goes into both the site's tokens and each request from browser_request, so the two agree.
inline const std::string kApiToken(64, 'a');
// The ports serve here only to form origins and Host values; nothing in this header listens on
// them.
inline constexpr std::uint16_t kDaemonPort = 12358;
inline constexpr std::uint16_t kPagesPort = 12359;
inline constexpr std::uint16_t kProxyPort = 12360;

// Lambdas capture `this` and the site points at the registry and ticket store, so a fixture must
// stay where it was built. Declaration order matters: make_site() needs the members above it, and
// the runtime, declared last, is destroyed first, while what the handlers use still exists.
struct SiteFixture {
  // The two clocks are independent: moving `now` leaves `wall` where it was.
  previews::Instant now = previews::Instant{} + std::chrono::hours(1);
  previews::WallTime wall = previews::WallTime{} + std::chrono::seconds(1'700'000'000);
  // Ending a port and saving the port list do nothing here, so a test touches no real process or
  // stored state.
  previews::PreviewRegistry registry{
      previews::RegistryHooks{.now = [this] { return now; },
                              .wall_now = [this] { return wall; },
                              .kill_port = [](std::uint16_t) {},
                              .persist_ports = [](const std::vector<std::uint16_t>&) {}}};
  TicketStore ticket_store{[this] { return now; }};
  // What the document renderers were last asked to show.
  std::vector<std::string> rendered;
  PreviewSite site = make_site();
  rt::Runtime runtime;

  PreviewSite make_site() {
    PreviewSite out;
    out.tokens.api_token = kApiToken;
    out.origins = {kDaemonPort, kPagesPort, kProxyPort};
    out.registry = &registry;
    out.tickets = &ticket_store;
    out.now = [this] { return now; };
    auto document = [this](std::string who) {
      // The coroutine reads `who` and `this` from the closure, not from its own frame, so the
      // renderer stored in the site must outlive each call.
      return [this,
              who](previews::PreviewEntry entry) -> boost::asio::awaitable<web_server::Response> {
        rendered.push_back(who + " " + entry.id.string());
        co_return web_server::text_response(200, who);
      };
    };
    out.pages.owner_document = document("owner");
    out.pages.shared_document = document("shared");
    // Answers with its arguments as text: "x|2|-" means index "x", two previews and no loopback.
    out.pages.app_page = [](std::string index, const std::vector<previews::PreviewSummary>& list,
                            std::optional<std::string> loopback) {
      return web_server::text_response(
          200, index + "|" + std::to_string(list.size()) + "|" + loopback.value_or("-"));
    };
    return out;
  }

  previews::PreviewRegistration server(std::uint16_t port, std::string workspace = "/ws",
                                       std::string title = "App") {
    // Port 3000 in "/ws" gets the id "/ws/:port:3000".
    auto id = std::filesystem::path(workspace) / (":port:" + std::to_string(port));
    return *registry.register_preview(id, workspace, std::move(title),
                                      previews::ServerTarget{port});
  }
  previews::PreviewRegistration file(std::string path, std::string workspace = "/ws") {
    return *registry.register_preview(path, workspace, "Doc", previews::FileTarget{});
  }
  // The slug must belong to a preview that is already shared.
  std::string share_cookie_value(const std::string& slug) {
    return registry.record(slug)->share->cookie;
  }

  template <class Handler>
  web_server::Response run(Handler handler, web_server::Request request) {
    // `request` is this function's own copy and lives until block_on returns, so a handler may
    // take it by reference.
    return runtime.block_on(handler(site, request));
  }
};

// A request as a browser on this machine sends it to the pages listener: loopback peer and
// Host, the target split into path and query, the site's tokens attached.
inline web_server::Request browser_request(std::string target,
                                           std::vector<http::Header> headers = {},
                                           web_server::Method method = web_server::Method::Get) {
  web_server::Request request;
  request.method = method;
  request.target = target;
  const auto question = target.find('?');
  // Without a "?" the position is npos and the whole target is the path. "/qb/a?x=1" gives path
  // "/a" and query "x=1", while `target` keeps the full text.
  request.path = target.substr(0, question);
  if (request.path.starts_with("/qb/")) request.path = request.path.substr(3);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.peer = boost::asio::ip::make_address("127.0.0.1");
  request.headers = std::move(headers);
  // A Host given by the caller stays, so a test can pose as another host.
  if (!request.header("host"))
    request.headers.push_back({"Host", "127.0.0.1:" + std::to_string(kPagesPort)});
  request.auth.api_token = kApiToken;
  return request;
}

inline http::Header owner_cookie() {
  // Each call issues a new session from owner_sessions(), which is not part of the fixture.
  return {"Cookie", "qb_owner=" + *auth::pair::owner_sessions().issue()};
}
inline http::Header pages_origin() {
  return {"Origin", "http://127.0.0.1:" + std::to_string(kPagesPort)};
}

inline std::vector<std::string> set_cookies(const web_server::Response& response) {
  std::vector<std::string> out;
  for (const auto& h : response.headers)
    if (h.name == "Set-Cookie") out.push_back(h.value);
  return out;
}

}  // namespace qb::server::preview::testing
