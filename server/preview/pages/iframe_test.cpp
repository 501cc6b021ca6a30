/*
 * Checks the answer for the page that frames previews: which frame sources come from a list of
 * ports and a loopback host, and the exact body and headers sent. The first test calls the source
 * builder directly; the second builds a whole answer, where the source list reappears inside the
 * policy.
 */
#include "server/preview/pages/iframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::server::preview::pages::iframe {
namespace {

using Ports = std::vector<std::optional<std::uint16_t>>;

TEST(AppPage, FramesLoopbackOriginsOfServerPreviewsOnlyForDirectRequests) {
  const struct {
    Ports ports;
    std::optional<std::string_view> host;
    std::string_view sources;
  } cases[] = {
      {{5173, 3000}, std::nullopt, "'self'"},  // tunnelled or forwarded
      {{}, "127.0.0.1", "'self'"},
      {{std::nullopt, std::nullopt}, "localhost", "'self'"},  // file previews only
      {{5173, 80, 3000},
       "localhost",
       "'self' http://localhost:80 http://localhost:3000 http://localhost:5173"},
      {{8080, std::nullopt, 8080, 9},
       "127.0.0.1",
       "'self' http://127.0.0.1:9 http://127.0.0.1:8080"},
      {{5173}, "[::1]", "'self' http://[::1]:5173"},
  };
  // Ports sort as numbers, not as text: 9 comes before 8080 and 80 before 3000. The repeated 8080
  // gives one source, and an absent port gives none.
  for (const auto& c : cases) {
    EXPECT_EQ(frame_sources(c.ports, c.host), c.sources);
  }
}

TEST(AppPage, AnswerKeepsTheHtmlAndSendsThePolicy) {
  // The trailing 0xff byte is not valid UTF-8, so re-encoding or repairing the body would fail the
  // comparison.
  const std::string html = "<!doctype html><script src=\"/qb/assets/app.js\"></script>\n\xff";
  const Ports ports{5173};
  const auto response = app_page_response(html, ports, std::string_view("localhost"));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, html);
  const http::Headers expected{
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; script-src-attr 'none'; style-src 'self' "
       "'unsafe-inline'; img-src 'self' https: data: blob:; media-src 'self' https: data: blob:; "
       "font-src 'self' data:; connect-src 'self'; frame-src 'self' http://localhost:5173; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // A differing count ends the test here, which keeps the indexing below in range. Header order is
  // compared too.
  ASSERT_EQ(response.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(response.headers[i].name, expected[i].name);
    EXPECT_EQ(response.headers[i].value, expected[i].value);
  }
}

}  // namespace
}  // namespace qb::server::preview::pages::iframe
