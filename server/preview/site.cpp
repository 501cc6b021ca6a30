/*
 * Connects the preview routes to the concrete page renderers. standard_pages() fills a
 * PreviewPages with lambdas that reshape registry entries into what each renderer takes, and owner
 * and share visitor get different document pages from the same converted entry.
 */
#include "server/preview/site.h"

#include "server/preview/pages/assets.h"
#include "server/preview/pages/iframe.h"
#include "server/preview/pages/markdown.h"

namespace qb::server::preview {

namespace {

namespace markdown = pages::markdown;

// What the document page needs of an entry; a share's monotonic expiry as a wall-clock time.
markdown::MarkdownPreview document_of(const previews::PreviewEntry& entry) {
  markdown::MarkdownPreview out;
  out.file_path = entry.id;
  out.root = entry.workspace;
  out.title = entry.title;
  out.is_file = std::holds_alternative<previews::FileTarget>(entry.target);
  if (entry.expires_at) {
    // Steady-clock times have no calendar meaning, so the time left is what carries over: with 90
    // s left, the result is the wall clock's now plus 90 s. An expiry already past gives a time in
    // the past.
    const auto left = *entry.expires_at - std::chrono::steady_clock::now();
    out.expires_at =
        markdown::Clock::now() + std::chrono::duration_cast<markdown::Clock::duration>(left);
  }
  return out;
}

}  // namespace

web_server::Response renderer_missing() {
  return web_server::text_response(501, "Preview page is not available.");
}

PreviewPages standard_pages() {
  PreviewPages out;
  out.app_page = [](std::string index_html, const std::vector<previews::PreviewSummary>& list,
                    std::optional<std::string> loopback) {
    std::vector<std::optional<std::uint16_t>> ports;
    ports.reserve(list.size());
    for (const auto& p : list) ports.push_back(p.port);
    std::optional<std::string_view> host;
    // `host` only views the characters owned by `loopback`, which lives until this lambda returns
    // and so outlasts the call below.
    if (loopback) host = *loopback;
    return pages::iframe::app_page_response(std::move(index_html), ports, host);
  };
  out.owner_document = [](previews::PreviewEntry entry) {
    return markdown::render_markdown_page(document_of(entry), false);
  };
  out.shared_document = [](previews::PreviewEntry entry) {
    return markdown::standalone_markdown_page(document_of(entry));
  };
  out.asset = [](const web_server::Request& request) {
    return pages::assets::serve_asset(request);
  };
  return out;
}

}  // namespace qb::server::preview
