/*
 * Lists the previews held in the preview store and closes one by its slug. Listing answers JSON;
 * deleting runs through run_blocking and answers plain text.
 */
#include "server/api/previews.h"

#include <string>
#include <utility>

#include "core/previews/store.h"
#include "server/api/answers.h"

namespace qb::server::api::previews {

boost::asio::awaitable<web_server::Response> list_previews(const web_server::WebServerState& state,
                                                           web_server::Request& request) {
  (void)request;
  PreviewsResponse body;
  body.previews = ::qb::previews::store::list_previews();
  // Without tunnels the field keeps its default, which the answer shows as null.
  if (state.tunnels) body.tunnel_url = state.tunnels->first_public_url();
  auto response = json_answer(body);
  // Building the JSON can itself fail, for example on a path that is not UTF-8; such a 500 gets no
  // cache header here.
  if (response.status == 200) response.set_header("Cache-Control", "no-store");
  co_return response;
}

boost::asio::awaitable<web_server::Response> delete_preview(const web_server::WebServerState& state,
                                                            web_server::Request& request) {
  (void)state;
  // Copied, since the slug is used again after the wait.
  std::string slug(request.param("slug"));
  // Removal may stop the port's server and rewrites the clean-up record: blocking work.
  auto remove = [slug]() -> std::expected<bool, ApiError> {
    return ::qb::previews::store::remove_preview(slug);
  };
  auto removed = co_await run_blocking(std::move(remove));
  if (!removed) co_return failure_answer(removed.error());
  if (!*removed) co_return web_server::text_response(404, "Preview " + slug + " not found");
  co_return web_server::text_response(200, "Preview " + slug + " closed");
}

}  // namespace qb::server::api::previews
