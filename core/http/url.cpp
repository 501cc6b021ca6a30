#include "core/http/url.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "core/text/unicode.h"

namespace qb::http {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the authority starts: after "scheme://" or a leading "//"; at 0 when the text has
// neither (a bare "user:pw@host:port" as proxies are often written).
std::size_t authority_start(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(url[0])) return 0;
  const bool scheme = std::ranges::all_of(url.substr(0, sep), [](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  return scheme ? sep + 3 : 0;
}

std::size_t authority_end(std::string_view url, std::size_t start) {
  const auto end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string redact_url(std::string_view url) {
  const auto start = authority_start(url);
  const auto end = authority_end(url, start);
  auto host = url.substr(start, end - start);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  auto rest = url.substr(end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out(url.substr(0, start));
  out += host;
  out += rest;
  return out;
}

namespace detail {

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  if (!std::ranges::all_of(scheme, [](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  return text::ascii_lower(scheme);
}

std::string_view url_userinfo(std::string_view url) {
  const auto start = authority_start(url);
  const auto authority = url.substr(start, authority_end(url, start) - start);
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : authority.substr(0, at);
}

std::string_view url_query(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const auto mark = url.find('?');
  return mark == std::string_view::npos ? std::string_view{} : url.substr(mark + 1);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> order(secrets.begin(), secrets.end());
  // Longer secrets first, so one that holds another is replaced whole.
  std::ranges::sort(order, [](auto a, auto b) { return a.size() > b.size(); });
  std::string out(text);
  for (auto secret : order) {
    if (!secret.empty()) out = text::replace_all(out, secret, "***");
  }
  return out;
}

}  // namespace detail

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::unexpected("out of memory");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  UrlParts parts;
  parts.scheme = text::ascii_lower(part(CURLUPART_SCHEME).value_or(""));
  std::string host = text::ascii_lower(part(CURLUPART_HOST).value_or(""));
  if (host.empty()) return std::unexpected("empty host");
  // The request names the host as it is resolved and pinned: in lower case.
  (void)curl_url_set(handle.get(), CURLUPART_HOST, host.c_str(), 0);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  parts.host = std::move(host);
  if (const auto port = part(CURLUPART_PORT)) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc{} || end != port->data() + port->size() || value > 65535)
      return std::unexpected("invalid port");
    parts.port = static_cast<std::uint16_t>(value);
  }
  (void)curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  parts.without_fragment = part(CURLUPART_URL).value_or(text);
  return parts;
}

}  // namespace qb::http
