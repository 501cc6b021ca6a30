/*
 * Answers requests for the web UI from a directory on disk, or with a page held in the program
 * itself. A static request becomes a checked relative path, gets its content type from the file
 * extension and is read on the blocking pool; a refused path and an unreadable file both end as an
 * empty 404. The fallback turns model-API paths away first and then sends the index page, reading
 * it anew for each request. The coroutines take their paths by value, so the arguments stay alive
 * while the read is awaited.
 */
#include "server/web_server/static_files.h"

#include <array>
#include <system_error>
#include <utility>

#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"

namespace qb::server::web_server {
namespace {

constexpr std::string_view kTarget = "server::web";

// Each prefix ends in a slash, so "/bridge/x" matches while "/bridge" and "/bridges/x" do not.
constexpr std::array<std::string_view, 6> kBridgePrefixes{"/qb/local-api/",   "/local-api/",
                                                          "/qb/local-agent/", "/local-agent/",
                                                          "/qb/bridge/",      "/bridge/"};

// Keys are lower case and keep their dot, because content_type_for lowers the extension before it
// compares; a key with a capital letter would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
}};

// The relative path as path segments inside the root; none when a segment is "." or "..", or
// holds a backslash or NUL.
std::optional<std::filesystem::path> inside(std::string_view relative) {
  std::filesystem::path out;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto seg = relative.substr(0, slash);
    // The last segment has no slash after it. Without the npos case, npos + 1 would wrap to 0 and
    // the loop would take the same segment for ever.
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    // Drops the empty segments that leading, doubled and trailing slashes leave: "/a//b.js"
    // becomes "a/b.js".
    if (seg.empty()) continue;
    // The dot tests compare whole segments, so names like ".well-known" or "..a" still pass.
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    out /= std::string(seg);
  }
  // An empty path or one made of slashes names the root itself, not a file in it.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<void, std::string> resolve_web_dist(const std::filesystem::path& dir) {
  // Passing an error code selects the overloads that report file system errors without throwing.
  // The code is not read; the returned bool alone decides.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    log::info(kTarget, "[Quillbay] Web dist not found: {}", dir.string());
    return std::unexpected("Web dist not found: " + dir.string());
  }
  if (!std::filesystem::exists(dir / "index.html", ec)) {
    log::info(kTarget, "[Quillbay] index.html not found in {}", dir.string());
    return std::unexpected("index.html not found in " + dir.string());
  }
  return {};
}

bool is_bridge_path(std::string_view path) {
  for (auto prefix : kBridgePrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// Only the text from the last dot counts: "app.min.JS" gives ".js" and a JavaScript type, while
// "a.tar.gz" gives ".gz", which is not in the table. A name without a dot skips the lookup.
std::string_view content_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = text::ascii_lower(file_name.substr(dot));
    for (const auto& [e, type] : kContentTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

boost::asio::awaitable<Response> serve_static_file(std::filesystem::path root,
                                                   std::string relative) {
  const auto rel = inside(relative);
  if (!rel) co_return empty_response(404);
  // The returned view points into the static table or at a literal, not into the temporary file
  // name, so it can still be copied here.
  const std::string type(content_type_for(rel->filename().string()));
  // The job owns the joined path and touches the disk away from the coroutine's thread. None
  // stands for both a missing file and a failed read.
  auto job = [file = root / *rel]() -> std::optional<std::string> {
    std::error_code ec;
    // A directory below the root passes the segment checks and is turned away here.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto read = fs::read_file(file);
    if (!read) return std::nullopt;
    // The explicit move hands over the buffer; returning the dereferenced value alone would copy
    // the whole file.
    return std::move(*read);
  };
  auto bytes = co_await rt::spawn_blocking(std::move(job));
  if (!bytes) co_return empty_response(404);
  Response out;
  out.status = 200;
  out.set_header("Content-Type", type);
  out.body = std::move(*bytes);
  co_return out;
}

boost::asio::awaitable<Response> serve_index_fallback(std::filesystem::path web_dist,
                                                      std::string full_path, bool builtin) {
  if (full_path.empty()) full_path = "/";
  // Tested before the built-in page is considered, so a client calling an unknown API route gets
  // an error in either mode instead of HTML with status 200.
  if (is_bridge_path(full_path)) {
    co_return bridge_error_response(404, "API route not found");
  }
  Response out;
  out.status = 200;
  out.set_header("Content-Type", "text/html; charset=utf-8");
  if (builtin) {
    out.body = std::string(builtin_index_page());
    co_return out;
  }
  // The text, or the failure (a nested std::expected does not survive the blocking pool's
  // own std::expected).
  struct IndexRead {
    std::string text;
    // Tells failure from success, so an empty index.html still counts as read and is sent as an
    // empty page.
    std::optional<std::string> error;
  };
  auto job = [index = web_dist / "index.html"] {
    IndexRead out;
    auto bytes = fs::read_file(index);
    if (!bytes) {
      out.error = bytes.error().chained();
    } else if (!text::is_valid_utf8(*bytes)) {
      // The response declares charset=utf-8, so a file with other bytes is reported as a failure
      // instead of being sent under that label.
      out.error = "stream did not contain valid UTF-8";
    } else {
      out.text = std::move(*bytes);
    }
    return out;
  };
  auto read = co_await rt::spawn_blocking(std::move(job));
  // Unlike a missing static file, an unreadable index page is a 500, with the reason both logged
  // and in the body.
  if (read.error) {
    log::info(kTarget, "[Quillbay] Failed to read index.html: {}", *read.error);
    co_return text_response(500, "Failed to load index.html: " + *read.error);
  }
  out.body = std::move(read.text);
  co_return out;
}

// The view refers to a string literal and stays valid for the whole run. The page text must not
// contain a closing parenthesis directly followed by a double quote, which would end the raw
// string.
std::string_view builtin_index_page() {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillbay</title>
<style>
body { font-family: system-ui, sans-serif; margin: 3rem auto; max-width: 40rem; padding: 0 1rem;
       color: #1d232b; }
code { background: #eef1f4; padding: 0.1rem 0.3rem; border-radius: 3px; }
</style>
</head>
<body>
<h1>Quillbay is running</h1>
<p>The daemon is serving on this address. The web interface is not installed on this machine,
so this page stands in for it.</p>
<p>Clients reach the API under <code>/qb/api/</code> and the chat and terminal sockets under
<code>/qb/ws</code>, with the API token from <code>auth.json</code> in the data folder.</p>
<p>Service health: <a href="/qb/api/service/health"><code>/qb/api/service/health</code></a></p>
</body>
</html>
)";
}

}  // namespace qb::server::web_server
