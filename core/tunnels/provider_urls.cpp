/*
 * Builds the Cloudflare URL from a host name and picks provider URLs out of client output lines.
 * The line readers share one path: find a scheme, cut the text at white space, strip trailing
 * punctuation, then decide whether the URL belongs to the provider. Localtunnel is recognised by
 * its name in the text, while the Tailscale readers parse the URL and judge its host. The
 * functions keep no state, and a line that does not match gives nullopt.
 */
#include "core/tunnels/provider_urls.h"

#include <algorithm>

#include "core/text/unicode.h"

namespace qb::tunnels {

namespace {

constexpr std::string_view kLocaltunnelDomain = "loca.lt";
constexpr std::string_view kTailnetSuffix = ".ts.net";
constexpr std::string_view kTailscaleLoginHost = "login.tailscale.com";
// Sets `length` for every character, white space or not, because the caller needs it to step to
// the next one.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t* length) {
  const auto scalar = text::scalar_at(text, pos);
  *length = scalar.length;
  return text::is_unicode_whitespace(scalar.value);
}

// From `start` up to the first white space (or the end), without the trailing `strip` characters.
std::string_view candidate_at(std::string_view line, std::size_t start, std::string_view strip) {
  std::size_t end = start;
  // Steps by whole characters, not bytes, so white space of several bytes, such as U+00A0, is
  // recognised and no character is cut in half.
  while (end < line.size()) {
    std::size_t length = 1;
    if (is_space_at(line, end, &length)) break;
    end += length;
  }
  std::string_view candidate = line.substr(start, end - start);
  // `strip` is a set of characters, removed in any order and number: with ".," the text
  // "a.loca.lt.," becomes "a.loca.lt".
  while (!candidate.empty() && strip.find(candidate.back()) != std::string_view::npos)
    candidate.remove_suffix(1);
  return candidate;
}

// The host of an absolute http(s) URL, lower-cased; none when it has none or holds characters a
// host cannot have.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
// Any scheme is accepted and kept as written, so a caller that cares must check it. `path` runs to
// the end of the URL, query and fragment included, and is "/" when nothing follows the host.
std::optional<UrlParts> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  parts.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // A port is dropped once it proves to be digits only: "host:443" gives "host", "host:x" gives no
  // URL.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  for (const char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
    // Lower-cased so that the callers can compare it with their lower-case constants.
    parts.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return parts;
}

// Only the first https URL of a line is looked at; a later one is not tried when the first is
// refused.
std::optional<std::string_view> tailscale_candidate(std::string_view line) {
  const auto start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  return candidate_at(line, start, "),.");
}

}  // namespace

std::string cloudflare_public_url(std::string_view hostname) {
  while (hostname.starts_with("https://")) hostname.remove_prefix(8);
  while (hostname.starts_with("http://")) hostname.remove_prefix(7);
  return "https://" + std::string(hostname);
}

std::optional<std::string> localtunnel_url(std::string_view line) {
  line = text::trim_unicode_whitespace(line);
  for (const std::string_view scheme : {"https://", "http://"}) {
    const auto start = line.find(scheme);
    // A missing or foreign https URL does not end the search; the http round still follows.
    if (start == std::string_view::npos) continue;
    const auto candidate = candidate_at(line, start, ".,");
    if (candidate.find(kLocaltunnelDomain) != std::string_view::npos ||
        candidate.find("localtunnel") != std::string_view::npos)
      return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> tailscale_public_url(std::string_view line) {
  const auto candidate = tailscale_candidate(line);
  if (!candidate) return std::nullopt;
  const auto url = parse_url(*candidate);
  if (!url || url->scheme != "https") return std::nullopt;
  if (url->host.size() <= 6 || !url->host.ends_with(kTailnetSuffix)) return std::nullopt;
  // The text as printed is returned; the lower-cased host serves the check only.
  return std::string(*candidate);
}

std::optional<std::string> tailscale_approval_url(std::string_view line) {
  const auto candidate = tailscale_candidate(line);
  if (!candidate) return std::nullopt;
  const auto url = parse_url(*candidate);
  if (!url || url->host != kTailscaleLoginHost || !url->path.starts_with("/f/funnel"))
    return std::nullopt;
  return std::string(*candidate);
}

}  // namespace qb::tunnels
