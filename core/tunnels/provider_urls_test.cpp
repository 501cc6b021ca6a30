/*
 * Runs tables of sample inputs through the URL builder and the line readers and compares the
 * results, nullopt standing for a line that must be refused. The Tailscale table puts each line
 * through both readers, so a URL accepted by the wrong one shows up.
 */
#include "core/tunnels/provider_urls.h"

#include <gtest/gtest.h>

namespace qb::tunnels {
namespace {

// The cases also show that only the front is changed: the trailing slash and the path "/x" come
// through.
TEST(CloudflareUrl, PublicUrlDropsEveryLeadingScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"qb.example.com", "https://qb.example.com"},
      {"https://qb.example.com", "https://qb.example.com"},
      {"http://qb.example.com/", "https://qb.example.com/"},
      {"https://https://http://http://qb.example.com/x", "https://qb.example.com/x"},
      {"http://https://qb.example.com", "https://https://qb.example.com"},  // http after https only
  };
  for (const auto& [hostname, url] : cases) EXPECT_EQ(cloudflare_public_url(hostname), url);
}

// In the case with two URLs, the https one is found first but belongs to another site, so the http
// one is taken.
TEST(LocaltunnelUrl, TakesTheFirstUrlOfTheService) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"your url is: https://quick-fox-12.loca.lt", "https://quick-fox-12.loca.lt"},
      {"  your url is: https://quick-fox-12.loca.lt., more", "https://quick-fox-12.loca.lt"},
      {"https://quick-fox-12.loca.lt,,", "https://quick-fox-12.loca.lt"},
      {"see https://example.com for help", std::nullopt},
      {"https://example.com and http://a.loca.lt", "http://a.loca.lt"},
      {"https://tunnel.localtunnel.me", "https://tunnel.localtunnel.me"},
      {"https://a.loca.lt\u00a0(ready)", "https://a.loca.lt"},  // Unicode white space ends it
      {"", std::nullopt},
  };
  for (const auto& [line, url] : cases) EXPECT_EQ(localtunnel_url(line), url) << line;
}

TEST(TailscaleUrls, TellThePublicUrlFromTheApprovalLink) {
  struct Case {
    const char* line;
    std::optional<std::string> public_url;
    std::optional<std::string> approval;
  };
  // The bracketed line loses its ")" but keeps the slash, and the capitals of HOST survive
  // although the host is matched in lower case. Plain "ts.net" is refused because the suffix
  // begins with a dot, and the login host's /admin page because an approval link needs the
  // /f/funnel path.
  const Case cases[] = {
      {"Available on the internet: (https://host.tail1a2b.ts.net/)",
       "https://host.tail1a2b.ts.net/", std::nullopt},
      {"https://HOST.tail1a2b.TS.NET, ok.", "https://HOST.tail1a2b.TS.NET", std::nullopt},
      {"https://example.com/", std::nullopt, std::nullopt},
      {"https://ts.net", std::nullopt, std::nullopt},
      {"http://host.tail1a2b.ts.net", std::nullopt, std::nullopt},
      {"To enable, visit: https://login.tailscale.com/f/funnel?node=n1.", std::nullopt,
       "https://login.tailscale.com/f/funnel?node=n1"},
      {"https://login.tailscale.com/admin", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The line is streamed into the failure message, since the loop alone would not tell which
    // case failed.
    EXPECT_EQ(tailscale_public_url(c.line), c.public_url) << c.line;
    EXPECT_EQ(tailscale_approval_url(c.line), c.approval) << c.line;
  }
}

}  // namespace
}  // namespace qb::tunnels
