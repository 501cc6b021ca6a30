/*
 * Answers requests for the web UI from a read-only table of brotli-compressed files. serve_ui_path
 * drives the rest: it checks the method, finds the entry through lookup_ui_path, compares ETags,
 * and then sends the stored bytes as they are or runs them through brotli_decode, as
 * accepts_brotli decides. Paths are only compared with table keys, so the file system is not
 * touched. Nothing is kept between requests, so a client without brotli costs a full decode each
 * time.
 */
#include "desktop/ui_assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "core/text/unicode.h"

namespace qb::desktop::ui {

namespace web = server::web_server;

namespace {

constexpr std::string_view kIndexKey = "/index.html";
// The closing slash is part of each prefix: "/assets" alone is still looked up as a page.
constexpr std::array<std::string_view, 2> kFileFolders{"/assets/", "/brand/"};
constexpr std::array<std::string_view, 4> kIcons{"/favicon.ico", "/favicon-32x32.png",
                                                 "/favicon-16x16.png", "/apple-touch-icon.png"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (an ETag list or encodings).
template <typename Match>
bool any_item(std::string_view list, Match match) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (match(trim(list.substr(0, comma)))) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last item would be matched forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  return any_item(if_none_match, [&](std::string_view item) {
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);  // weak comparison, as for GET
    // The stored tag includes its quotes, so an unquoted index1 does not match "index1".
    return item == etag;
  });
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison; the table need not be sorted. The result
// points into the table's storage and is valid only as long as that is.
const UiAsset* find_asset(UiAssetTable table, std::string_view key) {
  for (const auto& asset : table) {
    if (asset.path == key) return &asset;
  }
  return nullptr;
}

bool has_index_page(UiAssetTable table) {
  return find_asset(table, kIndexKey) != nullptr;
}

const UiAsset* lookup_ui_path(UiAssetTable table, std::string_view path) {
  if (path.empty()) path = "/";
  for (auto folder : kFileFolders) {
    // Returns even when nothing is found, so a missing script gives a 404 and not the HTML of the
    // index page.
    if (path.starts_with(folder)) return find_asset(table, path);
  }
  for (auto icon : kIcons) {
    if (path == icon) return find_asset(table, path);
  }
  std::string key(path);
  // Only one slash goes, and the size check keeps "/" itself: "/docs/" becomes "/docs", which the
  // ".html" try then finds.
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key != "/") {
    if (const auto* exact = find_asset(table, key)) return exact;
    if (const auto* page = find_asset(table, key + ".html")) return page;
  } else {
    // An empty key makes the next lookup "/index.html" instead of "//index.html".
    key.clear();
  }
  if (const auto* folder = find_asset(table, key + "/index.html")) return folder;
  // Lets the UI's own routes, such as "/settings/profiles", load the index page. Null comes out
  // here only if the table has no such page.
  return find_asset(table, kIndexKey);
}

std::expected<std::string, std::string> brotli_decode(std::string_view compressed) {
  // The deleter frees the decoder on every return below; the three nulls select brotli's default
  // allocator.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli decoder could not be created"));
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  auto available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  for (;;) {
    // The output window starts afresh each round because chunk is reused, while available_in and
    // next_in keep their place across rounds.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is examined, since the call that reports success can also deliver
    // the last bytes.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The decoder stops at the end of its stream, so any input left over means the data is not
      // exactly one stream.
      if (available_in != 0) return std::unexpected(std::string("data after the brotli stream"));
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was handed over at the start, so a wish for more means that the stream ends
    // early; empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("brotli stream is cut short"));
    return std::unexpected(std::string("brotli stream is damaged: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

bool accepts_brotli(const web::Request& request) {
  const auto header = request.header("Accept-Encoding");
  if (!header) return false;
  return any_item(*header, [](std::string_view item) {
    const auto semi = item.find(';');
    // Only the exact token counts: "brotli" and "*" do not, and such a client gets the decoded
    // file.
    if (text::ascii_lower(trim(item.substr(0, semi))) != "br") return false;
    if (semi == std::string_view::npos) return true;
    // "br;q=0" (any zero weight) refuses it.
    std::string params = text::ascii_lower(item.substr(semi + 1));
    std::erase(params, ' ');
    if (!params.starts_with("q=")) return true;
    const auto weight = std::string_view(params).substr(2);
    // The weight is judged as text: "0.000" holds nothing but zeros and dots and refuses, while
    // "0.5" has a 5 and accepts.
    return weight.find_first_not_of("0.") != std::string_view::npos;
  });
}

std::string content_security_policy(std::uint16_t port, std::string_view release_origin) {
  const std::string ws =
      "ws://127.0.0.1:" + std::to_string(port) + " ws://localhost:" + std::to_string(port);
  std::string connect = "'self' " + ws;
  if (!release_origin.empty()) connect += " " + std::string(release_origin);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self'; connect-src " +
         connect +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

web::Response serve_ui_path(UiAssetTable table, const web::Request& request, std::string_view path,
                            std::string_view csp) {
  // Every return below goes through here; a new exit must do so too, or its answer lacks these
  // headers.
  auto finish = [&](web::Response out) {
    out.set_header("Content-Security-Policy", std::string(csp));
    out.set_header("X-Content-Type-Options", "nosniff");
    out.set_header("Referrer-Policy", "no-referrer");
    return out;
  };
  if (request.method != web::Method::Get && request.method != web::Method::Head) {
    web::Response refused = web::empty_response(405);
    refused.set_header("Allow", "GET, HEAD");
    return finish(std::move(refused));
  }
  const UiAsset* asset = lookup_ui_path(table, path);
  if (asset == nullptr) return finish(web::text_response(404, "Not Found"));
  web::Response out;
  // Set before the 304 is decided, so that answer carries both headers as well. Vary tells caches
  // that one address has a compressed and a decoded form.
  out.set_header("ETag", std::string(asset->etag));
  out.set_header("Vary", "Accept-Encoding");
  if (const auto tags = request.header("If-None-Match"); tags && etag_matches(*tags, asset->etag)) {
    out.status = 304;
    return finish(std::move(out));
  }
  out.status = 200;
  out.set_header("Content-Type", std::string(asset->media_type));
  if (accepts_brotli(request)) {
    out.set_header("Content-Encoding", "br");
    out.body = std::string(asset->brotli);
    return finish(std::move(out));
  }
  // A damaged entry comes to light only on this path. The 500 is a new response, so it does not
  // carry the file's ETag.
  auto decoded = brotli_decode(asset->brotli);
  if (!decoded)
    return finish(web::text_response(500, "Failed to load " + std::string(asset->path)));
  out.body = std::move(*decoded);
  return finish(std::move(out));
}

}  // namespace qb::desktop::ui
