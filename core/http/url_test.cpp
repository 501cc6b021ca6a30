#include "core/http/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qb::http {
namespace {

TEST(HttpUrl, RedactedFormDropsCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@host:8443/a/b?key=1#top", "https://host:8443/a/b"},
      {"http://token@host/", "http://host/"},
      {"http://a@b@host/x", "http://host/x"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"https://host?q", "https://host"},
      {"user:pw@proxy:3128", "proxy:3128"},
      {"//u:p@host/p", "//host/p"},
      {"/relative?x=1", "/relative"},
      {"", ""},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_url(url), redacted) << url;
}

TEST(HttpUrl, PartsThatCarrySecrets) {
  EXPECT_EQ(detail::url_userinfo("http://user:p%40ss@host/x@y"), "user:p%40ss");
  EXPECT_EQ(detail::url_userinfo("http://host/x@y"), "");
  EXPECT_EQ(detail::url_userinfo("user:pw@proxy:3128"), "user:pw");
  EXPECT_EQ(detail::url_query("https://h/p?key=k1&b=2#frag"), "key=k1&b=2");
  EXPECT_EQ(detail::url_query("https://h/p#f?x"), "");
  EXPECT_EQ(detail::percent_decode("p%40ss%2"), "p@ss%2");
  EXPECT_EQ(detail::percent_decode("%zz%4a"), "%zzJ");
}

TEST(HttpUrl, SchemeOfAbsoluteUrlsOnly) {
  EXPECT_EQ(detail::url_scheme("HTTPS://h/"), "https");
  EXPECT_EQ(detail::url_scheme("ftp://h/"), "ftp");
  EXPECT_EQ(detail::url_scheme("/b?x=http://a"), std::nullopt);
  EXPECT_EQ(detail::url_scheme("//host/p"), std::nullopt);
  EXPECT_EQ(detail::url_scheme("1http://h"), std::nullopt);
}

TEST(HttpUrl, ScrubReplacesTheLongestSecretFirst) {
  EXPECT_EQ(detail::scrub("in 'http://user:pw@h' pw", {"pw", "user:pw", ""}),
            "in 'http://***@h' ***");
}

TEST(HttpUrl, ParsedPartsAsTheClientRequestsThem) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string without_fragment;
  };
  const Case cases[] = {
      {"https://Files.Example.COM/a/b?x=1#frag", "https", "files.example.com", std::nullopt,
       "https://files.example.com/a/b?x=1"},
      {"http://[::FFFF:192.168.1.1]:8080/x", "http", "::ffff:192.168.1.1", 8080, ""},
      {"HTTP://127.0.0.1:80/", "http", "127.0.0.1", 80, ""},
      {"https://h", "https", "h", std::nullopt, "https://h/"},
  };
  for (const auto& c : cases) {
    const auto parts = parse_url(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    if (!c.without_fragment.empty()) {
      EXPECT_EQ(parts->without_fragment, c.without_fragment);
    }
    EXPECT_EQ(parts->without_fragment.find('#'), std::string::npos);
  }
  for (const char* bad : {"http://", "not a url", "http://h:99999/", "/relative/path"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

}  // namespace
}  // namespace qb::http
