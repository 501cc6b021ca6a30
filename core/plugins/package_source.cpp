/*
 * Checks that a repository URL and a revision name one exact commit on the web host, and builds
 * download URLs from them. parse_url first brings the text into a normal form, so different
 * spellings of a URL are judged alike. pinned_github_repo then applies the rules and yields owner
 * and repository. The two URL builders go through it and use those parts instead of the caller's
 * URL text.
 */
#include "core/plugins/package_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text/unicode.h"

namespace qb::plugins {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Scheme and host are in lower case. The port stays empty when none is given or when it is 443 on
// https. The path holds the segments after dots are resolved and has at least one entry, which may
// be empty.
struct ParsedUrl {
  std::string scheme;
  bool has_credentials = false;
  std::string host;
  std::optional<unsigned> port;
  bool has_query_or_fragment = false;
  std::vector<std::string> path;
};

// Makes a single pass, so "%2541" gives "%41" and not "A". A "%" without two hexadecimal digits
// after it is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Leaves "%" alone, so escapes already in the text are not encoded a second time.
std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and be
    // formatted with a minus sign.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '`' || ch == '{' ||
        ch == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::ascii_lower(s) == "%2e";
}
// A dot may also be written as %2e in either case, so the mixed spellings must climb a level too.
bool is_double_dot(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The parts of an absolute URL of a special scheme as the WHATWG URL Standard parses and
// normalises them, as far as the pinned-source check needs (hosts stay ASCII: a host outside
// ASCII can never equal the hosting service's host).
std::optional<ParsedUrl> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped from the middle as well, so a URL broken over two lines is
  // read as one.
  std::string s;
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  ParsedUrl url;
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  url.scheme = text::ascii_lower(s.substr(0, i));
  ++i;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;

  const auto auth_end = s.find_first_of("/\\?#", i);
  std::string_view authority = std::string_view(s).substr(i, auth_end - i);
  i = auth_end == std::string::npos ? s.size() : auth_end;
  // The last "@" ends the user part, so in "a@b@host" the host is "host". An empty user part, or a
  // lone ":", does not count as credentials.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    url.has_credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port = authority.substr(colon + 1);
    if (!port.empty()) {
      unsigned value = 0;
      for (const char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 655359 before the test and cannot
        // overflow, however long the port is.
        if (value > 65535) return std::nullopt;
      }
      // The default port is dropped here, so ":443" on https is the same as no port.
      if (value != 443 || url.scheme != "https") url.port = value;
    }
  }
  if (host.empty()) return std::nullopt;
  // Decoding comes before lowering, so "%47ithub.com" also becomes "github.com".
  url.host = text::ascii_lower(percent_decode(host));

  std::string path_text = s.substr(i);
  if (const auto q = path_text.find_first_of("?#"); q != std::string::npos) {
    // Set by the mark alone: a bare "?" or "#" at the end counts.
    url.has_query_or_fragment = true;
    path_text.resize(q);
  }
  std::replace(path_text.begin(), path_text.end(), '\\', '/');
  std::string_view rest = path_text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const auto seg = rest.substr(0, slash);
    // For "x/../owner/./repo", "x" is added and removed again, "." adds nothing, and "owner" and
    // "repo" remain. A dot segment in last place leaves an empty segment, as a trailing slash
    // does: "a/b/.." gives "a" and "".
    if (is_double_dot(seg)) {
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(encode_path_segment(seg));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return url;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> pinned_github_repo(std::string_view repo_url,
                                                                      std::string_view revision) {
  if (revision.size() != 40 || !std::all_of(revision.begin(), revision.end(), is_hex))
    return std::nullopt;
  const auto url = parse_url(repo_url);
  // A trailing slash adds an empty third segment, so "/owner/repo/" fails the count of two.
  if (!url || url->scheme != "https" || url->has_credentials || url->port ||
      url->has_query_or_fragment || url->host != kGithubWebHost || url->path.size() != 2)
    return std::nullopt;
  const std::string owner(text::trim_unicode_whitespace(url->path[0]));
  // A view into url->path, so it is copied before returning. Removing ".git" can leave an empty or
  // dot name, which is why the check comes after the loop: "..git" becomes ".".
  std::string_view repo = text::trim_unicode_whitespace(url->path[1]);
  while (repo.ends_with(".git")) repo.remove_suffix(4);
  if (owner.empty() || repo.empty() || repo == "." || repo == "..") return std::nullopt;
  return std::pair{owner, std::string(repo)};
}

std::optional<std::string> github_archive_url(std::string_view repo_url,
                                              std::string_view revision) {
  const auto repo = pinned_github_repo(repo_url, revision);
  if (!repo) return std::nullopt;
  return fmt::format("https://{}/{}/{}/archive/{}.zip", kGithubWebHost, repo->first, repo->second,
                     revision);
}

std::optional<std::string> raw_github_url(std::string_view repo_url, std::string_view revision,
                                          std::string_view file) {
  const auto allowed = [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
  };
  // all_of is true for an empty range, so emptiness needs its own test.
  if (file.empty() || !std::all_of(file.begin(), file.end(), allowed)) return std::nullopt;
  const auto repo = pinned_github_repo(repo_url, revision);
  if (!repo) return std::nullopt;
  return fmt::format("https://{}/{}/{}/{}/{}", kGithubRawHost, repo->first, repo->second, revision,
                     file);
}

}  // namespace qb::plugins
