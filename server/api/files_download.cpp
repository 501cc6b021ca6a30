/*
 * Turns a file uri into an HTTP answer. download cleans the request fields and picks a branch:
 * http and https uris go to download_remote, the others to download_local. The local branch
 * resolves links, checks the path against the upload cache and reads the file in a bounded job.
 * The remote branch resolves the host, tests the addresses, and only then builds a client pinned
 * to that same list, so the order of these steps matters. Both branches end in
 * build_download_response, which sets the headers and takes either the bytes or a stream.
 */
#include "server/api/files_download.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "core/fs/read.h"
#include "core/http/headers.h"
#include "core/http/url.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"
#include "server/api/answers.h"
#include "server/api/files_names.h"

namespace qb::server::api::files {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

// Compared after normalize_mime. A type not listed here, such as image/svg+xml, is sent as an
// attachment even when the client asked for inline display.
constexpr std::array<std::string_view, 5> kInlineImageTypes{"image/png", "image/jpeg", "image/gif",
                                                            "image/webp", "image/avif"};
// Name lookup happens here, before a client exists, so the client's own connect limit does not
// cover it.
constexpr auto kResolveLimit = std::chrono::seconds(10);

bool is_local_or_private_v4(const asio::ip::address_v4& v4) {
  const auto bytes = v4.to_bytes();
  const unsigned a = bytes[0];
  const unsigned b = bytes[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a >= 224) ||
         (a == 198 && (b == 18 || b == 19)) || (a == 192 && b == 0) ||
         (a == 100 && b >= 64 && b <= 127);
}

// Shared by both file name encoders. Quotes, backslashes, semicolons, spaces and control
// characters are outside the set, so none of them can end or split the Content-Disposition value.
bool is_ascii_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Replaces each character outside the set with one underscore, stepping by whole characters rather
// than bytes: "é.png" becomes "_.png", not "__.png". An empty name becomes "download", so the
// quoted form is never blank.
std::string fallback_name(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto scalar = text::scalar_at(name, pos);
    out += scalar.length == 1 && is_ascii_name_char(static_cast<unsigned char>(name[pos]))
               ? name[pos]
               : '_';
    pos += scalar.length;
  }
  return out.empty() ? std::string("download") : out;
}

// Percent-encodes byte by byte, as the filename* form needs: "é.png" in UTF-8 becomes "%C3%A9.png"
// and a space becomes "%20". Clients that understand filename* can thus recover the name that
// fallback_name flattens.
std::string encoded_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_name_char(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Compares whole components, so /data/up2/a is not inside /data/up, although a plain string prefix
// test would say so. The root itself counts as inside. Both paths must already be canonical: a
// ".." is compared like any other component and would not be followed.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // The end test has to come first, because a path shorter than the root has no component left
    // to compare.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The body of a remote file as it arrives; a failed or stalled upstream ends it early.
class UpstreamBody final : public web_server::BodyStream {
 public:
  explicit UpstreamBody(http::ResponseStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    auto piece = co_await stream_.next();
    // The outer check is a failed read, the inner one the regular end of the body. Both end the
    // stream, since the status and headers were settled before the first piece was asked for.
    if (!piece || !*piece) co_return std::nullopt;
    co_return std::move(**piece);
  }

 private:
  http::ResponseStream stream_;
};

// The default resolver, used when DownloadOptions gives none. Host and port are taken by value so
// that they live in the coroutine frame during the lookup.
asio::awaitable<std::expected<std::vector<address>, std::string>> system_resolve(
    std::string host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error delivers a failure in ec instead of throwing, so the caller gets it as text.
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

// The local file, read whole, and the canonical path it was read from.
struct LocalFile {
  std::string bytes;
};

// Blocking disk work, which is why download_local hands it to run_bounded. canonical fails for a
// path that does not exist, so a missing file gives 404 even when it would lie outside the cache;
// 403 is left for existing files elsewhere.
std::expected<LocalFile, ApiError> read_local(const std::filesystem::path& path) {
  std::error_code ec;
  // The cache directory is canonicalized too; if it were itself reached through a link, its
  // unresolved form would not match the resolved file path.
  const auto cache = std::filesystem::canonical(upload_cache_dir(), ec);
  if (ec) return std::unexpected(ApiError{404, "upload cache is unavailable: " + ec.message()});
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec)
    return std::unexpected(
        ApiError{404, "failed to read file " + text::path_display(path) + ": " + ec.message()});
  if (!is_inside(resolved, cache))
    return std::unexpected(ApiError{403, "file is outside the chat upload cache"});
  // Reads the resolved path that was checked, not the path the client gave.
  auto bytes = fs::read_file(resolved);
  if (!bytes) {
    // Prefers the text of the underlying error code and falls back to the error's own message when
    // there is no code.
    const std::string cause =
        bytes.error().cause ? bytes.error().cause.message() : bytes.error().message();
    return std::unexpected(
        ApiError{404, "failed to read file " + text::path_display(resolved) + ": " + cause});
  }
  return LocalFile{std::move(*bytes)};
}

// The reference parameters stay valid across the awaits because download holds the strings in its
// own frame until this coroutine finishes.
asio::awaitable<std::expected<web_server::Response, ApiError>> download_local(
    const std::string& uri, const std::string& name, const std::optional<std::string>& declared,
    bool inline_display, std::chrono::seconds disk_limit) {
  auto path = local_path_from_uri(uri);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The job owns a copy of the path; the original is still needed for the error text below.
  auto job = [p = *path] { return read_local(p); };
  auto read = co_await run_bounded(std::move(job), disk_limit);
  // An empty result means the job itself did not deliver, for instance within disk_limit, and
  // becomes a 404. Otherwise the outcome of read_local, success or failure, is taken over.
  std::expected<LocalFile, ApiError> file =
      read ? std::move(*read)
           : std::unexpected(ApiError{404, "failed to read file " + text::path_display(*path) +
                                               ": " + std::string(kBackgroundFailed)});
  if (!file) co_return std::unexpected(std::move(file.error()));
  // The declared type wins. The guess uses the file name, not the content, and an unknown name
  // ends as application/octet-stream.
  const std::string type =
      declared ? *declared : guess_content_type(name).value_or("application/octet-stream");
  co_return build_download_response(std::move(file->bytes), name, type, inline_display);
}

// Failures that the client's uri causes are 400 or 403, while trouble with name resolution or the
// upstream server is 502. The body is not read here: the answer is returned once the upstream's
// status and headers are known.
asio::awaitable<std::expected<web_server::Response, ApiError>> download_remote(
    const std::string& uri, const std::string& name, const std::optional<std::string>& declared,
    bool inline_display, const DownloadOptions& options) {
  auto parts = http::parse_url(uri);
  if (!parts) co_return std::unexpected(ApiError{400, "invalid remote file uri: " + parts.error()});
  const std::string& host = parts->host;
  if (host == "localhost")
    co_return std::unexpected(ApiError{403, "remote file host resolves to a local address"});
  const std::uint16_t port = parts->port.value_or(uri.starts_with("https://") ? 443 : 80);

  std::vector<address> addresses;
  boost::system::error_code literal_error;
  const address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    addresses.push_back(literal);
  } else {
    const Resolver resolve = options.resolve ? options.resolve : Resolver(system_resolve);
    auto resolved = co_await rt::with_timeout(kResolveLimit, resolve(host, port));
    // Two layers of failure: the outer one comes from with_timeout, the inner one from the
    // resolver.
    if (!resolved)
      co_return std::unexpected(ApiError{
          502, "failed to resolve remote file host: " + std::string(resolved.error().message())});
    if (!*resolved)
      co_return std::unexpected(
          ApiError{502, "failed to resolve remote file host: " + resolved->error()});
    addresses = std::move(**resolved);
    // An empty list must stop here: any_of over no addresses is false, so the refuse test would
    // let it pass.
    if (addresses.empty())
      co_return std::unexpected(ApiError{502, "remote file host did not resolve"});
  }
  // One refused address rejects the whole host, even if the others are public, because the client
  // is given the complete list and could connect to any of them. refuse must hold a function,
  // since calling an empty std::function throws.
  if (std::ranges::any_of(addresses, options.refuse))
    co_return std::unexpected(
        ApiError{403, "remote file host resolves to a local or private address"});

  auto client = build_remote_client(host, port, addresses, options.ca_file, options.read_limit);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The fragment is dropped because it has meaning only to the client and is not part of an HTTP
  // request.
  http::Request get{.url = parts->without_fragment};
  auto upstream = co_await client->open(std::move(get));
  if (!upstream)
    co_return std::unexpected(
        ApiError{502, "upstream request failed: " + upstream.error().chained()});
  const int status = upstream->status();
  // A redirect status such as 302 also ends here as a 502, since its target is not followed.
  if (status < 200 || status > 299)
    co_return std::unexpected(ApiError{502, "upstream returned " + http::status_text(status)});

  std::string type;
  if (declared) {
    // The type is chosen in order: the client's declaration, then the upstream header if it passes
    // is_visible_ascii_header, then a guess from the name.
    type = *declared;
  } else if (const auto header = upstream->header("content-type");
             header && is_visible_ascii_header(*header)) {
    type = std::string(*header);
  } else {
    type = guess_content_type(name).value_or("application/octet-stream");
  }
  // The stream moves into a shared body object, so it lives on in the response after this
  // coroutine has returned.
  co_return build_download_response(std::make_shared<UpstreamBody>(std::move(*upstream)), name,
                                    type, inline_display);
}

}  // namespace

// The version check comes first because to_v6 throws for an IPv4 address. For IPv6 the prefix
// tests run on the raw bytes, and an IPv4-mapped address is judged last, by the IPv4 address it
// carries.
bool is_local_or_private(const address& addr) {
  if (addr.is_v4()) return is_local_or_private_v4(addr.to_v4());
  const auto bytes = addr.to_v6().to_bytes();
  // The first 16 bits as one number, so that the masks below can be read like the written prefix:
  // fe80::1 gives 0xfe80.
  const unsigned first = (unsigned{bytes[0]} << 8) | bytes[1];
  const bool zero_96 =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](auto b) { return b == 0; });
  // ::, ::1 and the IPv4-compatible ::a.b.c.d
  if (zero_96) return true;
  // The masks keep only the prefix bits: 0xfd12 & 0xfe00 is 0xfc00, so fd12:: falls under
  // fc00::/7, and 0xfebf & 0xffc0 is 0xfe80, the upper end of fe80::/10.
  if (first >= 0xff00 || (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80) return true;
  if (first == 0x2002) return true;
  constexpr std::array<unsigned char, 12> kNat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(kNat64.begin(), kNat64.end(), bytes.begin())) return true;
  if (addr.to_v6().is_v4_mapped())
    return is_local_or_private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()));
  return false;
}

std::expected<std::filesystem::path, ApiError> local_path_from_uri(std::string_view uri) {
  if (uri.size() >= 7 && uri.starts_with("file://"))
    return std::filesystem::path(percent_decode(uri.substr(7)));
  if (uri.starts_with("/")) return std::filesystem::path(std::string(uri));
  return std::unexpected(ApiError{400, "unsupported file uri scheme"});
}

std::expected<web_server::Response, ApiError> build_download_response(DownloadBody body,
                                                                      std::string_view name,
                                                                      std::string_view content_type,
                                                                      bool inline_display) {
  // A tab is the one control character let through here. The type can come straight from the
  // client, so it is tested before it becomes a header.
  const bool has_control = std::ranges::any_of(content_type, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c != '\t' && (byte < 0x20 || byte == 0x7F);
  });
  if (has_control || !http::valid_header_value(content_type))
    return std::unexpected(
        ApiError{500, "failed to build download response: invalid Content-Type header value"});
  const bool show_inline =
      inline_display &&
      std::ranges::find(kInlineImageTypes, normalize_mime(content_type)) != kInlineImageTypes.end();
  web_server::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", std::string(content_type)});
  response.headers.push_back({"x-content-type-options", "nosniff"});
  // Sends the name twice: the plain ASCII filename for clients that know only that form, and
  // filename* with the full UTF-8 name.
  response.headers.push_back(
      {"Content-Disposition", std::string(show_inline ? "inline" : "attachment") + "; filename=\"" +
                                  fallback_name(name) + "\"; filename*=UTF-8''" +
                                  encoded_name(name)});
  // Only one of body and stream is filled, depending on what the variant holds.
  if (auto* whole = std::get_if<std::string>(&body))
    response.body = std::move(*whole);
  else
    response.stream = std::move(std::get<std::shared_ptr<web_server::BodyStream>>(body));
  return response;
}

std::expected<http::Client, ApiError> build_remote_client(
    std::string host, std::uint16_t port, const std::vector<address>& addresses,
    std::optional<std::filesystem::path> ca_file, std::chrono::milliseconds read_limit) {
  http::Options options;
  options.limits.connect = std::chrono::seconds(10);
  options.limits.read = read_limit;
  // No limit on total time or size, so a large file may take as long as it needs while read_limit
  // still catches a stalled upstream.
  options.limits.total = std::nullopt;
  options.limits.max_body = std::nullopt;
  // A redirect could lead to a host whose addresses were never put to the refuse test.
  options.redirects.max = 0;
  options.proxy = http::Proxy{};
  options.ca_file = std::move(ca_file);
  // Pinning prevents a second lookup at connect time, which could return other addresses than the
  // ones tested.
  http::PinnedHost pin{.host = std::move(host), .port = port, .addresses = {}};
  for (const auto& a : addresses) pin.addresses.push_back(a.to_string());
  options.pin = std::move(pin);
  return http::Client(std::move(options));
}

// Both parameters are taken by value, so the coroutine owns them while the branches work with
// references into its frame.
asio::awaitable<std::expected<web_server::Response, ApiError>> download(DownloadRequest request,
                                                                        DownloadOptions options) {
  const std::string uri(text::trim_unicode_whitespace(request.uri));
  if (uri.empty()) co_return std::unexpected(ApiError{400, "missing file uri"});
  // Either way the name is derived before branching, because both branches use it for the type
  // guess and for the Content-Disposition.
  const std::string name =
      request.name ? sanitize_file_name(*request.name) : file_name_from_uri(uri);
  std::optional<std::string> declared;
  if (request.mime_type) {
    const auto trimmed = text::trim_unicode_whitespace(*request.mime_type);
    // A blank type counts as not given, so the branches choose one themselves instead of sending
    // an empty header.
    if (!trimmed.empty()) declared = std::string(trimmed);
  }
  if (uri.starts_with("http://") || uri.starts_with("https://"))
    co_return co_await download_remote(uri, name, declared, request.inline_display, options);
  co_return co_await download_local(uri, name, declared, request.inline_display,
                                    options.disk_limit);
}

}  // namespace qb::server::api::files
