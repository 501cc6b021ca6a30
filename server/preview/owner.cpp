/*
 * Serves the owner's view of a preview: the app page, the JSON that lists the previews, and the
 * content of one of them. Each handler refuses a foreign Origin with 403 first, then turns away a
 * caller who is not the owner, and reports an unknown slug last. Each answer passes through
 * with_no_store. For requests made directly on this machine the list points live server previews
 * at their own port; otherwise it points at the content route, which renders files and redirects
 * for servers.
 */
#include "server/preview/owner.h"

#include <algorithm>

#include "core/fs/read.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "server/preview/server_select.h"
#include "server/web_server/pair.h"

namespace qb::server::preview {

namespace {

std::string content_src(std::string_view slug) {
  return "/qb/preview/u/" + std::string(slug) + "/content";
}

// Workspace paths compared component by component, each by its bytes.
bool workspace_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Differs from comparing whole strings: "-" sorts before "/", so as text "/w/a-b" would come
  // before "/w/a/c". By components "a" is less than "a-b", so "/w/a/c" comes first and a folder's
  // contents stay together.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const std::filesystem::path& x, const std::filesystem::path& y) {
        return x.native() < y.native();
      });
}

// The login redirect of a caller who is not the owner.
web_server::Response to_login(const PreviewSite& site, const web_server::Request& request,
                              std::string_view slug) {
  return login_redirect_here(site.origins.daemon_origin(), request,
                             "/preview/u/" + std::string(slug));
}

}  // namespace

json::Json bootstrap_body(std::string_view slug, std::vector<previews::PreviewSummary> previews,
                          const std::optional<std::string>& loopback) {
  // Two workspaces of which neither is less are equal, and then the older preview goes first. The
  // stable sort keeps the given order for equal times. The vector is a copy, so the caller's list
  // is not reordered.
  std::ranges::stable_sort(previews, [](const auto& a, const auto& b) {
    if (workspace_less(a.workspace, b.workspace)) return true;
    if (workspace_less(b.workspace, a.workspace)) return false;
    return a.created_at_ms < b.created_at_ms;
  });
  json::Json items = json::Json::array();
  for (const auto& p : previews) {
    json::Json item = json::Json::object();
    item["slug"] = p.slug;
    item["title"] = p.title;
    item["workspace"] = text::path_display(p.workspace);
    item["kind"] = p.kind;
    item["src"] = loopback && p.kind == "server" && p.port
                      ? "http://" + *loopback + ":" + std::to_string(*p.port) + "/"
                      : content_src(p.slug);
    items.push_back(std::move(item));
  }
  json::Json body = json::Json::object();
  body["selectedSlug"] = std::string(slug);
  body["previews"] = std::move(items);
  return body;
}

boost::asio::awaitable<web_server::Response> handle_page(const PreviewSite& site,
                                                         web_server::Request& request) {
  const std::string slug(request.param("slug"));
  if (!pages_origin_allowed(request, site.origins.pages))
    co_return with_no_store(web_server::empty_response(403));
  const bool owner = is_owner(request);
  const auto entry = site.registry->get_preview(slug);
  // Comes before the 404, so a caller who is not the owner is sent to log in whether or not the
  // slug exists.
  if (!owner) co_return with_no_store(to_login(site, request, slug));
  if (!entry) co_return with_no_store(not_found());
  auto previews = site.registry->list_previews();
  std::string html;
  if (site.state.web_ui) {
    // The program carries its web UI: its index page is the app page's ground.
    html = site.state.web_ui->index_html;
  } else {
    const auto index = site.state.web_dist / "index.html";
    // Runs on a blocking thread so that the disk read does not stall the coroutine's executor. The
    // lambda holds its own copy of the path.
    auto read = [index] { return fs::read_file(index); };
    auto file = co_await rt::spawn_blocking(std::move(read));
    if (!file) {
      co_return with_no_store(
          web_server::text_response(500, "Failed to load Preview app: " + file.error().chained()));
    }
    html = std::move(*file);
  }
  // The renderer is a replaceable function and may be unset; calling it unchecked would throw.
  if (!site.pages.app_page) co_return with_no_store(renderer_missing());
  std::optional<std::string> loopback;
  // Stays empty for a request that came some other way, because a loopback URL would then point at
  // the viewer's own machine.
  if (web_server::is_direct_local_request(request)) loopback = loopback_host(request);
  co_return with_no_store(site.pages.app_page(std::move(html), previews, loopback));
}

boost::asio::awaitable<web_server::Response> handle_bootstrap(const PreviewSite& site,
                                                              web_server::Request& request) {
  const std::string slug(request.param("slug"));
  if (!pages_origin_allowed(request, site.origins.pages))
    co_return with_no_store(web_server::empty_response(403));
  // Answers with a bare 401, where the page and content handlers redirect to the login.
  if (!is_owner(request)) co_return with_no_store(web_server::empty_response(401));
  if (!site.registry->get_preview(slug)) co_return with_no_store(not_found());
  std::optional<std::string> loopback;
  if (web_server::is_direct_local_request(request)) loopback = loopback_host(request);
  const auto body = bootstrap_body(slug, site.registry->list_previews(), loopback);
  co_return with_no_store(web_server::json_response(200, json::to_compact(body)));
}

boost::asio::awaitable<web_server::Response> handle_content(const PreviewSite& site,
                                                            web_server::Request& request) {
  const std::string slug(request.param("slug"));
  if (!pages_origin_allowed(request, site.origins.pages))
    co_return with_no_store(web_server::empty_response(403));
  const auto entry = site.registry->get_preview(slug);
  if (!is_owner(request)) {
    // Names the preview's app page as the place to return to, not this content URL, and drops the
    // request's query.
    co_return with_no_store(login_redirect(site.origins.daemon_origin(), "/qb/preview/u/" + slug));
  }
  if (!entry) co_return with_no_store(not_found());
  if (std::holds_alternative<previews::FileTarget>(entry->target)) {
    if (!site.pages.owner_document) co_return with_no_store(renderer_missing());
    co_return with_no_store(co_await site.pages.owner_document(*entry));
  }
  // A directly connected browser already has the server's own URL from the list, so this route
  // refuses it. Other owners are passed on to server_preview_redirect.
  if (web_server::is_direct_local_request(request)) {
    co_return with_no_store(web_server::text_response(
        400, "Live server previews load directly from their local origin."));
  }
  co_return with_no_store(server_preview_redirect(site, request, slug));
}

}  // namespace qb::server::preview
