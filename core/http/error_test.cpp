#include "core/http/error.h"

#include <gtest/gtest.h>

namespace qb::http {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;

TEST(HttpError, TextsNameTheRedactedUrlAndTheirCauses) {
  const std::string url = "https://u:secret@api.test/v1/x?key=k#f";
  const struct {
    HttpError error;
    Kind kind;
    const char* chained;
  } cases[] = {
      {HttpError::connect(url, "Could not resolve host: api.test"), Kind::Connect,
       "failed to connect to https://api.test/v1/x: Could not resolve host: api.test"},
      {HttpError::timeout(url, HttpError::TimeoutPhase::Connect, 1500ms), Kind::Timeout,
       "request to https://api.test/v1/x timed out: no connection within 1500 ms"},
      {HttpError::timeout(url, HttpError::TimeoutPhase::Read, 200ms), Kind::Timeout,
       "request to https://api.test/v1/x timed out: no data for 200 ms"},
      {HttpError::timeout(url, HttpError::TimeoutPhase::Total, 3s), Kind::Timeout,
       "request to https://api.test/v1/x timed out: not finished within 3000 ms"},
      {HttpError::too_large(url, 1024), Kind::TooLarge,
       "response body of https://api.test/v1/x is larger than 1024 bytes"},
      {HttpError::redirect_leaves_https(url, "http://u:p@other.test/y?z"), Kind::RedirectRefused,
       "refused to follow the redirect of https://api.test/v1/x to http://other.test/y: a "
       "redirect from https must stay on https"},
      {HttpError::too_many_redirects(url, 10), Kind::RedirectRefused,
       "refused to follow the redirects of https://api.test/v1/x: more than 10 redirects"},
      {HttpError::tls(url, "certificate has expired"), Kind::Tls,
       "TLS failure with https://api.test/v1/x: certificate has expired"},
      {HttpError::status(400, url), Kind::Status,
       "HTTP status 400 Bad Request for https://api.test/v1/x"},
      {HttpError::status(599, url), Kind::Status, "HTTP status 599 for https://api.test/v1/x"},
      {HttpError::cancelled(url, "the runtime stopped"), Kind::Cancelled,
       "request to https://api.test/v1/x was cancelled: the runtime stopped"},
      {HttpError::other(url, ""), Kind::Other, "request to https://api.test/v1/x failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.chained(), c.chained);
    EXPECT_TRUE(std::string_view(c.chained).starts_with(c.error.message()));
  }
  EXPECT_EQ(HttpError::status(404, url).status_code(), 404);
  EXPECT_EQ(HttpError::other(url, "x").status_code(), 0);
}

}  // namespace
}  // namespace qb::http
