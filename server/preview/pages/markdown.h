#pragma once

// The page of a Markdown file preview. The server does not convert Markdown: it embeds the file
// text as a JSON string and the browser renders it with the pinned marked, sanitises it with the
// pinned DOMPurify and tightens the result with an allow-list of its own. Every script runs only
// by the page's fresh nonce; scripts, stylesheets and the theme all come from the program itself.
//
// Standalone mode (a share link) shows the toolbar and forbids framing; embedded mode (the owner's
// Preview app frames it) has no toolbar, loads the review bridge and may be framed by its origin.
// Callers add "Cache-Control: no-store".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/web_server/http.h"

namespace qb::server::preview::pages::markdown {

// What the page needs of a registered preview.
struct MarkdownPreview {
  std::filesystem::path file_path;
  // The folder the preview was published from: its name and the file's place in it form the
  // standalone page's subtitle.
  std::filesystem::path root;
  std::string title;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  bool is_file = true;
};

using Clock = std::chrono::system_clock;

// "&", "<", ">" and the double quote as entities; single quotes stay.
std::string html_escape(std::string_view text);

// The text as a JSON string literal that cannot end a script element: "&", "<" and ">" are
// written as \u0026, \u003c and \u003e.
std::string script_json(std::string_view text);

// Milliseconds until `expiry` (0 once it has passed); nothing without an expiry.
std::optional<std::uint64_t> remaining_ms(std::optional<Clock::time_point> expiry,
                                          Clock::time_point now);

// The escaped root folder name, then " / " and the escaped path of the file below it when the
// file lies inside the root.
std::string subtitle(const std::filesystem::path& root, const std::filesystem::path& file);

// The standalone page's bar: mark, title (already escaped), subtitle when not empty, and the
// countdown badge with its script when a remaining time is given.
std::string toolbar_html(std::string_view escaped_title, std::string_view subtitle,
                         std::optional<std::uint64_t> remaining, std::string_view nonce);

// 200 with the page and its headers (content type, policy with the nonce, referrer policy,
// nosniff).
web_server::Response page_response(std::string page, std::string_view nonce, bool standalone);

// The whole answer for a file text already read; `nonce` serves the policy and every script.
web_server::Response render_markdown_text(const MarkdownPreview& preview, std::string_view text,
                                          bool standalone, Clock::time_point now,
                                          std::string_view nonce);

// Reads the file on a blocking worker and renders it; 400 for a server preview, 500 "Failed to
// read file: <cause>" when the file cannot be read or is not UTF-8.
boost::asio::awaitable<web_server::Response> render_markdown_page(MarkdownPreview preview,
                                                                  bool standalone);

// The share link's page: the renderer in standalone mode.
boost::asio::awaitable<web_server::Response> standalone_markdown_page(MarkdownPreview preview);

}  // namespace qb::server::preview::pages::markdown
