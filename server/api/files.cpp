/*
 * Adapts the upload and download routes to the functions that do the work. Each handler decodes
 * the query string, moves its fields into a request struct, awaits the worker and turns a failure
 * into an answer through failure_answer. No state is kept between calls.
 */
#include "server/api/files.h"

#include <optional>
#include <string>
#include <utility>

#include "server/api/answers.h"
#include "server/api/bodies.h"
#include "server/api/files_download.h"
#include "server/api/files_upload.h"
#include "server/api/responses.h"

namespace qb::server::api::files {

namespace asio = boost::asio;

asio::awaitable<web_server::Response> upload_chat_file(const web_server::WebServerState& state,
                                                       web_server::Request& request) {
  (void)state;
  // The preview pages' upload route admits only the preview's owner; until the preview server
  // can tell the owner apart, that route admits nobody.
  if (request.path.starts_with("/preview/"))
    co_return web_server::text_response(403, "Preview owner access is required.");
  auto query = decode_query<UploadQuery>(request);
  if (!query) co_return failure_answer(query.error());
  // The header is kept apart from the query's mime_type, so store_upload sees both; it stays
  // nullopt when the client sent none.
  UploadRequest upload{
      .filename = std::move(query->filename),
      .mime_type = std::move(query->mime_type),
      .content_type_header = std::nullopt,
  };
  if (const auto header = request.header("content-type")) upload.content_type_header = *header;
  // The body is moved out, so nothing after this may read request.body.
  auto stored = co_await store_upload(std::move(upload), std::move(request.body));
  if (!stored) co_return failure_answer(stored.error());
  co_return json_answer(*stored);
}

asio::awaitable<web_server::Response> download_chat_file(const web_server::WebServerState& state,
                                                         web_server::Request& request) {
  (void)state;
  auto query = decode_query<DownloadQuery>(request);
  if (!query) co_return failure_answer(query.error());
  DownloadRequest wanted{
      .uri = std::move(query->uri),
      .name = std::move(query->name),
      .mime_type = std::move(query->mime_type),
      .inline_display = query->inline_,
  };
  // Left at the defaults: is_local_or_private decides which addresses are refused, and the system
  // resolver looks up names.
  DownloadOptions options;
  auto step = download(std::move(wanted), std::move(options));
  auto answer = co_await std::move(step);
  if (!answer) co_return failure_answer(answer.error());
  // The response is moved because it may own a whole file or the stream of a remote one.
  co_return std::move(*answer);
}

}  // namespace qb::server::api::files
