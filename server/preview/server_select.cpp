/*
 * Decides which dev server a request to the proxy listener may reach and carries it there. The
 * preview pages' side writes the selection cookie, in the owner's redirect or with the shared
 * page, and select_preview reads it back on each proxied request. proxy_request first lets
 * admit_proxy_request check the request's head and calls the forwarder only with the selection it
 * returns. The cookie formats are written and parsed here, so a change to either side must be made
 * to both.
 */
#include "server/preview/server_select.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/text/unicode.h"
#include "core/util/constant_time.h"
#include "core/util/sha256.h"
#include "server/preview/pages/markdown.h"
#include "server/preview/share.h"
#include "server/web_server/origin.h"
#include "server/web_server/pair.h"

namespace qb::server::preview {

namespace {

constexpr std::string_view kSharedMethodText =
    "Quillbay shared Server Preview only supports GET and HEAD requests.";

bool is_server(const previews::PreviewEntry& entry) {
  return std::holds_alternative<previews::ServerTarget>(entry.target);
}

}  // namespace

// The token is the key and the slug the message; server_preview_redirect and select_preview both
// call this, so what one signs the other can verify.
std::string owner_signature(std::string_view slug, std::string_view api_token) {
  return util::hmac_sha256_hex(api_token, slug);
}

// Both cookie forms end in a registry lookup, so removing a preview takes effect at the next
// request even though the browser still holds its cookie.
std::optional<ServerPreviewSelection> select_preview(const previews::PreviewRegistry& registry,
                                                     std::string_view cookie,
                                                     std::string_view api_token) {
  std::optional<ServerPreviewSelection> out;
  if (cookie.starts_with("share:")) {
    // Skips the 6 characters of "share:". The share id ends at the first colon after it and
    // everything behind that colon is the cookie value, so "share:ab:c:d" gives "ab" and "c:d".
    const std::string_view rest = cookie.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto entry = registry.check_share_cookie(rest.substr(0, colon), rest.substr(colon + 1));
    if (!entry) return std::nullopt;
    out = ServerPreviewSelection{std::move(*entry), true};
  } else {
    // Hexadecimal digits hold no dot, so the last dot is the one before the signature, whatever
    // the slug contains.
    const auto dot = cookie.rfind('.');
    if (dot == std::string_view::npos || api_token.empty()) return std::nullopt;
    const std::string_view signature = cookie.substr(dot + 1);
    // The cast matters: std::isxdigit is undefined for negative values, which a plain char above
    // 127 can have.
    if (signature.size() != 64 || !std::ranges::all_of(signature, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
      return std::nullopt;
    const std::string_view slug = cookie.substr(0, dot);
    // The signature is compared before the registry is asked, so a slug without a valid one gets
    // no lookup. Only the signature is lowered; the slug must match as it was signed.
    if (!util::constant_time_eq(owner_signature(slug, api_token), text::ascii_lower(signature)))
      return std::nullopt;
    auto entry = registry.get_preview(slug);
    if (!entry) return std::nullopt;
    out = ServerPreviewSelection{std::move(*entry), false};
  }
  // Holds for both forms. dev_server_forwarder relies on it: its std::get for a ServerTarget would
  // throw on a file preview.
  if (!is_server(out->entry)) return std::nullopt;
  return out;
}

std::string proxy_origin_for(const PreviewSite& site, const web_server::Request& request) {
  return fmt::format("http://{}:{}", loopback_host(request), site.origins.proxy);
}

web_server::Response server_preview_redirect(const PreviewSite& site,
                                             const web_server::Request& request,
                                             std::string_view slug) {
  // Without a token there is no key to sign the cookie with, so no redirect is given.
  if (request.auth.api_token.empty()) return web_server::empty_response(401);
  auto out = web_server::empty_response(302);
  out.headers.push_back({"Location", proxy_origin_for(site, request) + "/"});
  out.headers.push_back(
      {"Set-Cookie",
       fmt::format("{}={}.{}; Path=/; Secure; HttpOnly; SameSite=Strict", kServerCookie, slug,
                   owner_signature(slug, request.auth.api_token))});
  return out;
}

// Writes the already checked share id and cookie value into the selection cookie, so that the
// framed proxy page passes select_preview. The caller must have verified the value; here it is
// only copied.
web_server::Response shared_server_preview_page(const PreviewSite& site,
                                                const web_server::Request& request,
                                                std::string_view share_id,
                                                std::string_view share_cookie_value,
                                                const previews::PreviewEntry& entry) {
  if (!is_server(entry)) return web_server::empty_response(400);
  // The title goes into both the title element and a quoted attribute, so it is escaped once for
  // the two places.
  const std::string title = pages::markdown::html_escape(entry.title);
  const std::string frame = proxy_origin_for(site, request) + "/";
  web_server::Response out;
  // Doubled braces are fmt's escape for the single braces of the style sheet; {0} is the title,
  // used twice, and {1} the frame's address.
  out.body = fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Preview \u2014 {0}</title>\n<style>html, body, iframe {{ width: 100%; height: "
      "100%; margin: 0; border: 0; }}\nbody {{ overflow: hidden; background: #fff; "
      "}}</style>\n</head>\n<body><iframe src=\"{1}\" title=\"{0}\"></iframe></body>\n</html>\n",
      title, frame);
  out.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  // The frame-src origin comes from the same function as the frame's address; if the two differed,
  // the browser would refuse to load the frame.
  out.headers.push_back({"Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; frame-src " +
                             proxy_origin_for(site, request) +
                             "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
  out.headers.push_back({"Referrer-Policy", "no-referrer"});
  out.headers.push_back({"X-Content-Type-Options", "nosniff"});
  out.headers.push_back(
      {"Set-Cookie", fmt::format("{}=share:{}:{}; Path=/; Max-Age={}; Secure; HttpOnly; "
                                 "SameSite=Strict",
                                 kServerCookie, share_id, share_cookie_value,
                                 share_max_age(entry.expires_at, site.now()))});
  return out;
}

web_server::Response invalid_cookie_redirect(std::string_view daemon_origin) {
  auto out = web_server::empty_response(302);
  out.headers.push_back({"Location", std::string(daemon_origin) + "/qb/"});
  // An empty value with Max-Age=0 makes the browser delete the cookie. Path must stay "/" as where
  // it is set, or the browser would keep the old one.
  out.headers.push_back(
      {"Set-Cookie",
       fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict", kServerCookie)});
  return out;
}

ProxyForwarder dev_server_forwarder(std::shared_ptr<proxy::PreviewProxy> proxy) {
  auto target_of = [](const ServerPreviewSelection& selection, const web_server::Request& request) {
    proxy::ProxyTarget target;
    target.port = std::get<previews::ServerTarget>(selection.entry.target).port;
    target.shared = selection.shared;
    target.api_token = request.auth.api_token;
    return target;
  };
  ProxyForwarder out;
  // The closures share ownership of the proxy. As coroutines they read their captures from the
  // closure itself and take both arguments by reference, so the ProxyForwarder, the selection and
  // the request must all outlive the await.
  out.forward = [proxy, target_of](
                    const ServerPreviewSelection& selection,
                    web_server::Request& request) -> boost::asio::awaitable<web_server::Response> {
    // Kept as a local of the coroutine, so that the target lives until the proxy has finished.
    const proxy::ProxyTarget target = target_of(selection, request);
    co_return co_await proxy->forward(target, request);
  };
  out.forward_websocket =
      [proxy, target_of](
          const ServerPreviewSelection& selection,
          web_server::Request& request) -> boost::asio::awaitable<web_server::WsAnswer> {
    const proxy::ProxyTarget target = target_of(selection, request);
    co_return co_await proxy->forward_websocket(target, request);
  };
  return out;
}

// The order of the checks decides the answer: the program's own paths and service workers are
// turned away before the cookie is read, and the shared limits need the selection to be known.
std::expected<ServerPreviewSelection, web_server::Response> admit_proxy_request(
    const PreviewSite& site, const web_server::Request& request, bool upgrade) {
  auto to_ui_answer = [&] {
    auto out = web_server::empty_response(307);
    out.set_header("Location", site.origins.daemon_origin() + "/qb/");
    return std::unexpected(with_no_store(std::move(out)));
  };
  const std::string_view path = request.path;
  // Two tests, so that "/qb" and "/qb/x" match while a dev server's own "/qbx" still goes through.
  if (path == "/qb" || path.starts_with("/qb/")) return to_ui_answer();
  // A page of the dev server may never register a service worker on the proxy's origin.
  const auto dest = request.header("sec-fetch-dest");
  if (dest && web_server::visible_ascii(*dest) && *dest == "serviceworker")
    return std::unexpected(with_no_store(web_server::empty_response(403)));
  const auto cookie = web_server::request_cookie(request, kServerCookie);
  if (!cookie) return to_ui_answer();
  auto selection = select_preview(*site.registry, *cookie, request.auth.api_token);
  if (!selection)
    return std::unexpected(with_no_store(invalid_cookie_redirect(site.origins.daemon_origin())));
  if (selection->shared) {
    // Tested before the upgrade, so a shared POST that also asks for an upgrade gets 405, not 501.
    if (request.method != web_server::Method::Get && request.method != web_server::Method::Head) {
      auto out = web_server::empty_response(405);
      out.set_header("Allow", "GET, HEAD");
      out.body = std::string(kSharedMethodText);
      return std::unexpected(with_no_store(std::move(out)));
    }
    // The header counts too, so a shared request with "Upgrade" is refused even when the caller
    // did not mark it as an upgrade.
    if (upgrade || request.header("upgrade")) {
      return std::unexpected(with_no_store(web_server::empty_response(501)));
    }
  }
  return std::move(*selection);
}

boost::asio::awaitable<web_server::WsAnswer> proxy_request(const PreviewSite& site,
                                                           const ProxyForwarder& forwarder,
                                                           web_server::Request& request,
                                                           bool upgrade) {
  auto selection = admit_proxy_request(site, request, upgrade);
  if (!selection) co_return std::move(selection.error());
  if (upgrade) {
    // An empty std::function would throw when called; a site without this forwarder gets an answer
    // instead.
    if (!forwarder.forward_websocket) co_return with_no_store(renderer_missing());
    auto answer = co_await forwarder.forward_websocket(*selection, request);
    // A websocket attempt can still end in a plain response, which gets "no-store" like the
    // others; an accepted websocket is passed on unchanged.
    if (auto* refused = std::get_if<web_server::Response>(&answer))
      co_return with_no_store(std::move(*refused));
    co_return answer;
  }
  if (!forwarder.forward) co_return with_no_store(renderer_missing());
  // The dev server's own Cache-Control is replaced here, since the same proxy URL can show another
  // preview once the cookie changes.
  co_return with_no_store(co_await forwarder.forward(*selection, request));
}

}  // namespace qb::server::preview
