#pragma once

// The parts of URL texts the HTTP client needs without parsing them for a request: the form of a
// URL that errors may show, its scheme, and the parts of it that can carry secrets.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::http {

// An absolute URL as the client reads it.
struct UrlParts {
  std::string scheme;  // lower case
  // Lower case, without the brackets of an IPv6 literal.
  std::string host;
  std::optional<std::uint16_t> port;  // the explicit port only
  // The URL in its normalised form (host in lower case) without the fragment.
  std::string without_fragment;
};

// Parses an absolute URL; the parser's reason when it is none.
std::expected<UrlParts, std::string> parse_url(std::string_view url);

// The URL as error texts show it: without the user name and password before the host and
// without the query and the fragment ("https://u:p@host/a?key=1" gives "https://host/a"). Text
// that is no URL is treated the same way, the part before its first "/" taken for the host.
std::string redact_url(std::string_view url);

namespace detail {

// The scheme of an absolute URL, lower-cased ("https"); none for a relative reference.
std::optional<std::string> url_scheme(std::string_view url);

// The user information ("user:password") before the host; empty when there is none.
std::string_view url_userinfo(std::string_view url);

// The query, between "?" and "#"; empty when there is none.
std::string_view url_query(std::string_view url);

// %XX escapes decoded; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace detail

}  // namespace qb::http
