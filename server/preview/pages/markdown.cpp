/*
 * Turns a previewed Markdown file into an HTML page that the browser renders itself. The file is
 * read through a blocking task, its text is embedded as a JSON string in an inert script element,
 * and the scripts written after it run in the page. One nonce is made per page and must reach both
 * the script tags and the Content-Security-Policy header, or the browser refuses the scripts. The
 * standalone flag chooses between a page with a toolbar that may not be framed and a bare page
 * with the review bridge that its own origin may frame.
 */
#include "server/preview/pages/markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/errors/error.h"
#include "core/errors/kind_error.h"
#include "core/fs/read.h"
#include "core/platform/error.h"
#include "core/profiles/secret_files.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"
#include "server/preview/pages/assets.h"
#include "server/preview/pages/embedded.h"

namespace qb::server::preview::pages::markdown {
namespace {

constexpr std::string_view kNotAFile = "This preview serves a server, not a file.";
constexpr std::string_view kSecretFile = "This file holds Quillbay's secrets and is not shown.";
constexpr std::string_view kReadFailed = "Failed to read file: ";

// Why the previewed file gives no page text.
enum class FileReadFailure {
  Secret,      // the file holds the program's secrets (no text)
  Unreadable,  // the file could not be read or is not UTF-8: the cause
};
using FileReadError = errors::KindError<FileReadFailure>;
static_assert(errors::Error<FileReadError>);

// Reaches the page as a format argument, so its braces are plain text to fmt. It is written after
// the linked stylesheets and therefore wins over their rules of equal specificity; the var()
// colours are not defined here.
constexpr std::string_view kStyle = R"css(
.toolbar { position: sticky; top: 0; z-index: 100; height: 44px; display: flex; align-items: center; gap: 10px; padding: 0 14px; background: var(--popover); border-bottom: 1px solid var(--border); font-size: 13px; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--popover-foreground); box-sizing: border-box; }
.toolbar .mark { width: 22px; height: 22px; }
.toolbar .title { font-weight: 600; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.toolbar .subtitle { color: var(--muted-foreground); font-size: 12px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.toolbar .badge { background: color-mix(in oklch, var(--primary) 12%, transparent); color: var(--primary); padding: 2px 8px; border-radius: 10px; font-size: 11px; }
.toolbar .badge.expired { background: color-mix(in oklch, var(--destructive) 12%, transparent); color: var(--destructive); }
.toolbar .spacer { flex: 1; }
.toolbar button { background: var(--background); border: 1px solid var(--border); border-radius: calc(var(--radius) - 2px); }
.toolbar button:hover { background: var(--accent); }
.toolbar button:focus-visible { outline: none; box-shadow: 0 0 0 3px color-mix(in oklch, var(--ring) 35%, transparent); }
body { margin: 0; background: var(--background); color: var(--foreground); font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
.markdown-body { box-sizing: border-box; max-width: 880px; margin: 0 auto; padding: 32px 24px 64px; background: var(--background); color: var(--foreground); }
@media (max-width: 767px) { .markdown-body { padding: 16px; } }
.markdown-body a { color: var(--primary); }
.markdown-body h1, .markdown-body h2, .markdown-body hr { border-color: var(--border); }
.markdown-body blockquote { color: var(--muted-foreground); border-left-color: var(--border); }
.markdown-body pre { background: var(--muted); border-radius: calc(var(--radius) - 4px); padding: 16px; overflow-x: auto; }
.markdown-body code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; font-size: 85%; }
.markdown-body table { border-collapse: collapse; width: 100%; }
.markdown-body td, .markdown-body th { border: 1px solid var(--border); padding: 6px 13px; }
.markdown-body tr:nth-child(2n) { background: var(--muted); }
)css";

// Sets its own end from the browser clock; shows "Expired" once no time is left.
constexpr std::string_view kCountdown =
    "(function(){\"use strict\";var end=Date.now()+{ms};var badge=document.getElementById("
    "\"timer\");setInterval(function(){var left=end-Date.now();if(left<=0){badge.textContent="
    "\"Expired\";badge.classList.add(\"expired\");return;}var s=Math.floor(left/1000);"
    "badge.textContent=Math.floor(s/60)+\":\"+String(s%60).padStart(2,\"0\");},1000);})();";

std::string renderer_script() {
  auto script = embedded_file("markdown_render.js");
  return script ? std::string(*script) : std::string();
}

web_server::Response failed_read(std::string_view cause) {
  return web_server::text_response(500, std::string(kReadFailed) + std::string(cause));
}

// `text` with each byte of `replacements` written as its replacement.
std::string replace_bytes(std::string_view text,
                          std::initializer_list<std::pair<char, std::string_view>> replacements) {
  // One pass over the input, so a replacement is never scanned again: "<" becomes "&lt;" and not
  // "&amp;lt;". Going byte by byte is sound for UTF-8 because the bytes of a multi-byte character
  // are never ASCII.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto* found =
        std::ranges::find(replacements, c, &std::pair<char, std::string_view>::first);
    if (found != replacements.end()) {
      out += found->second;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Single quotes stay as they are, so an attribute that takes the result must be written with
// double quotes.
std::string html_escape(std::string_view text) {
  return replace_bytes(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}});
}

std::string script_json(std::string_view text) {
  // Invalid UTF-8 becomes the replacement character here; with the library's default handler, dump
  // would throw.
  const std::string json = nlohmann::json(std::string(text))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return replace_bytes(json, {{'&', "\\u0026"}, {'<', "\\u003c"}, {'>', "\\u003e"}});
}

// No expiry gives nothing, while an expiry that has passed gives 0, so callers can tell "never
// expires" from "expired".
std::optional<std::uint64_t> remaining_ms(std::optional<Clock::time_point> expiry,
                                          Clock::time_point now) {
  if (!expiry) return std::nullopt;
  // Also keeps a negative difference away from the unsigned cast below, where it would turn into a
  // huge number.
  if (*expiry <= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*expiry - now).count());
}

// Names the file relative to its root: root "/w/proj" and file "/w/proj/docs/a.md" give "proj /
// docs/a.md". A file outside the root, or the root itself, gives the root's name alone. The result
// is already HTML-escaped.
std::string subtitle(const std::filesystem::path& root, const std::filesystem::path& file) {
  const std::filesystem::path normal_root = root.lexically_normal();
  std::filesystem::path name = normal_root.filename();
  if (name.empty()) name = normal_root.parent_path().filename();  // a root written with "/"
  // A root name that is not valid UTF-8 is left blank, whereas the relative path below is
  // converted lossily.
  const std::string root_name = text::is_valid_utf8(name.native()) ? name.native() : "";

  auto r = normal_root.begin();
  auto f = file.begin();
  // A root ending in "/" iterates with an empty last component; stopping there keeps it from being
  // compared with the file's next real component. The root is normalised first, but the file is
  // compared as given.
  for (; r != normal_root.end() && !r->empty(); ++r, ++f) {
    // The end test must come first, because a file path shorter than the root runs out of
    // components here.
    if (f == file.end() || *r != *f) return html_escape(root_name);
  }
  std::filesystem::path relative;
  for (; f != file.end(); ++f) relative /= *f;
  if (relative.empty()) return html_escape(root_name);
  return html_escape(root_name) + " / " + html_escape(text::to_utf8_lossy(relative.native()));
}

// Title and subtitle go into the markup as they are, so the caller must pass them escaped. Without
// a remaining time there is neither a badge nor a countdown script.
std::string toolbar_html(std::string_view escaped_title, std::string_view subtitle,
                         std::optional<std::uint64_t> remaining, std::string_view nonce) {
  std::string bar = "<div class=\"toolbar\">";
  bar += "\n  <img class=\"mark\" src=\"/qb/brand/quillbay-mark.svg\" alt=\"\">";
  bar += fmt::format("\n  <span class=\"title\">{}</span>", escaped_title);
  if (!subtitle.empty()) bar += fmt::format("\n  <span class=\"subtitle\">{}</span>", subtitle);
  if (remaining) {
    std::string script(kCountdown);
    // The script is full of literal braces, so it cannot serve as a format string; its one "{ms}"
    // marker is replaced by hand instead.
    script.replace(script.find("{ms}"), 4, std::to_string(*remaining));
    // The first timer tick comes a second after loading, so the starting text is written here:
    // 125000 ms gives 125000 / 60000 = 2 and 125 % 60 = 5, shown as "2:05".
    bar += fmt::format(
        "\n  <span class=\"badge\" id=\"timer\">{}:{:02}</span><script nonce=\"{}\">{}</script>",
        *remaining / 60000, (*remaining / 1000) % 60, nonce, script);
  }
  bar += "\n  <span class=\"spacer\"></span>";
  bar += "\n  ";
  bar += "\n</div>";
  return bar;
}

// The nonce must be the one used in the page's script tags. It is the sole script source, so even
// scripts from the page's own origin need it, while the inline style block relies on
// 'unsafe-inline'.
web_server::Response page_response(std::string page, std::string_view nonce, bool standalone) {
  web_server::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  response.headers.push_back(
      {"Content-Security-Policy",
       fmt::format("default-src 'none'; script-src 'nonce-{}'; script-src-attr 'none'; "
                   "style-src 'self' 'unsafe-inline'; img-src 'self' https:; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors {}",
                   nonce, standalone ? "'none'" : "'self'")});
  response.headers.push_back({"Referrer-Policy", "no-referrer"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.body = std::move(page);
  return response;
}

// Builds the page without touching the disk; time and nonce are passed in. The text itself is not
// escaped as HTML, since script_json makes it fit for its script element.
web_server::Response render_markdown_text(const MarkdownPreview& preview, std::string_view text,
                                          bool standalone, Clock::time_point now,
                                          std::string_view nonce) {
  const auto remaining = remaining_ms(preview.expires_at, now);
  const std::string title = html_escape(preview.title);
  // A standalone page that expires shows the countdown in place of the file's location.
  const std::string sub =
      standalone && !preview.expires_at ? subtitle(preview.root, preview.file_path) : "";
  const std::string toolbar = standalone ? toolbar_html(title, sub, remaining, nonce) : "";
  const std::string bridge = standalone
                                 ? ""
                                 : fmt::format("<script nonce=\"{}\" src=\"{}\"></script>\n", nonce,
                                               html_escape(assets::review_bridge_url()));

  std::string page;
  // Room for the text plus the surrounding markup, to spare reallocations; the page may still grow
  // past it.
  page.reserve(text.size() + 8192);
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += fmt::format("<title>{}</title>\n", title);
  page += fmt::format("<link rel=\"stylesheet\" href=\"{}\">\n", html_escape(assets::theme_url()));
  page += fmt::format("<link rel=\"stylesheet\" href=\"{}\">\n", assets::markdown_css_url());
  page += fmt::format("<style>{}</style>\n</head>\n<body>\n", kStyle);
  if (!toolbar.empty()) page += toolbar + "\n";
  page += "<article class=\"markdown-body\" id=\"content\"></article>\n";
  page += fmt::format(
      "<script nonce=\"{}\" id=\"markdown-source\" type=\"application/json\">{}</script>\n", nonce,
      script_json(text));
  page +=
      fmt::format("<script nonce=\"{}\" src=\"{}\"></script>\n", nonce, assets::dompurify_url());
  page += fmt::format("<script nonce=\"{}\" src=\"{}\"></script>\n", nonce, assets::marked_url());
  // Scripts without async or defer run in document order, so the article, the source text and both
  // libraries must stay above this one to be there when it runs.
  page += fmt::format("<script nonce=\"{}\">{}</script>\n", nonce, renderer_script());
  page += bridge;
  page += "</body>\n</html>\n";
  return page_response(std::move(page), nonce, standalone);
}

// Refusals are plain text: 400 for a preview that is not a file, 403 for a secret file, and 500
// for a failed read or a missing nonce.
boost::asio::awaitable<web_server::Response> render_markdown_page(MarkdownPreview preview,
                                                                  bool standalone) {
  if (!preview.is_file) co_return web_server::text_response(400, std::string(kNotAFile));
  using Read = std::expected<std::string, FileReadError>;
  using Kind = FileReadError::Kind;
  // Captures its own copy of the path, so the task does not depend on the preview object. Failures
  // come back as values, with the secret check ahead of the read.
  auto read = [path = preview.file_path]() -> Read {
    // The file may have been replaced by a link to a secret file since it was registered.
    if (profiles::is_data_secret_file(path))
      return std::unexpected(FileReadError{Kind::Secret, ""});
    auto bytes = fs::read_file(path);
    if (!bytes) {
      return std::unexpected(
          FileReadError{Kind::Unreadable, platform::os_error_text(bytes.error().cause)});
    }
    // Checked here because the JSON step would otherwise replace bad bytes silently and show
    // altered text.
    if (!text::is_valid_utf8(*bytes)) {
      return std::unexpected(FileReadError{Kind::Unreadable, "stream did not contain valid UTF-8"});
    }
    return std::move(*bytes);
  };
  // Starts as a failure, so an exception swallowed below leaves this value in place and is
  // answered with 500 like an unreadable file.
  Read text = std::unexpected(FileReadError{Kind::Unreadable, "background task failed"});
  try {
    // The system_error handler has to precede the std::exception one, which would otherwise catch
    // it as a base class and turn a cancellation into an answer.
    text = co_await rt::spawn_blocking(std::move(read));
  } catch (const boost::system::system_error&) {
    throw;  // cancellation of the request ends it as it would any other
  } catch (const std::exception&) {
  }
  if (!text && text.error().kind() == Kind::Secret)
    co_return web_server::text_response(403, std::string(kSecretFile));
  if (!text) co_return failed_read(text.error().message());
  // A fresh value for each page, made once the text is in hand. Failure ends the request, because
  // the page's scripts could not run without it.
  auto nonce = util::uuid_v4_simple();
  if (!nonce) co_return web_server::text_response(500, "Failed to make the page nonce.");
  // The clock is read after the file, so time spent reading does not lengthen the countdown.
  co_return render_markdown_text(preview, *text, standalone, Clock::now(), *nonce);
}

// Passing true selects the toolbar, leaves out the review bridge and forbids framing.
boost::asio::awaitable<web_server::Response> standalone_markdown_page(MarkdownPreview preview) {
  co_return co_await render_markdown_page(std::move(preview), true);
}

}  // namespace qb::server::preview::pages::markdown
