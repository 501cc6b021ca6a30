#include "core/http/headers.h"

#include <gtest/gtest.h>

namespace qb::http {
namespace {

TEST(HttpHeaders, NamesAndValuesThatMayBeSent) {
  EXPECT_TRUE(valid_header_name("X-Api_Key.v2!#$%&'*+^`|~"));
  for (const char* bad : {"", "Bad Name", "X:Y", "Ä", "X\r\n"})
    EXPECT_FALSE(valid_header_name(bad));
  EXPECT_TRUE(valid_header_value(""));
  EXPECT_TRUE(valid_header_value("Bearer a\tb  \xc3\xa4"));
  for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\x7f", "a\x01"})
    EXPECT_FALSE(valid_header_value(bad)) << bad;
  EXPECT_FALSE(valid_header_value(std::string_view("a\0b", 3)));
}

TEST(HttpHeaders, LookupIgnoresCaseAndTakesTheFirst) {
  const Headers headers{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X", ""}};
  EXPECT_EQ(find_header(headers, "SET-COOKIE"), "a");
  EXPECT_EQ(find_header(headers, "x"), "");
  EXPECT_EQ(find_header(headers, "missing"), std::nullopt);
}

TEST(HttpHeaders, StatusTexts) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599");
  EXPECT_EQ(reason_phrase(308), "Permanent Redirect");
  EXPECT_EQ(reason_phrase(306), std::nullopt);
}

TEST(HttpHeaders, StatusLines) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 204\r\n", 204},
      {"HTTP/1.0 404\n", 404},
      {"HTTP/1.1 600 Odd", 600},
      {"HTTP/1.1 99 Low", std::nullopt},
      {"HTTP/1.1 2000", std::nullopt},
      {"HTTP/x 200", std::nullopt},
      {"HTTP/ 200", std::nullopt},
      {"Location: HTTP/1.1 200", std::nullopt},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(detail::parse_status_line(line), code) << line;
}

TEST(HttpHeaders, HeadReaderFollowsEachResponseOfAnExchange) {
  detail::HeadReader reader;
  using Line = detail::HeadReader::Line;
  // A field before any status line, an interim answer, then the real one with a folded value,
  // a line without colon and trailing white space.
  const std::pair<const char*, Line> lines[] = {
      {"Stray: x\r\n", Line::Ignored},
      {"HTTP/1.1 100 Continue\r\n", Line::Status},
      {"\r\n", Line::End},
      {"HTTP/1.1 200 OK\r\n", Line::Status},
      {"Content-Type:  text/plain \r\n", Line::Field},
      {"X-Long: one\r\n", Line::Field},
      {"\t two \r\n", Line::Field},
      {"no colon here\r\n", Line::Ignored},
      {"X-Bare-Cr: a\rb\r\n", Line::Ignored},
      {"Empty:\r\n", Line::Field},
      {"\r\n", Line::End},
      {"\r\n", Line::Ignored},
  };
  for (const auto& [line, kind] : lines) EXPECT_EQ(reader.feed(line), kind) << line;
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(reader.headers(),
            (Headers{{"Content-Type", "text/plain"}, {"X-Long", "one two"}, {"Empty", ""}}));
}

}  // namespace
}  // namespace qb::http
