/*
 * Tables of inputs and expected results for the two text functions: which texts count as links,
 * how a data URL's header is read, and what is taken as a bare payload. Each row is independent,
 * and a failure prints its input.
 */
#include "server/preview/pages/data_url.h"

#include <gtest/gtest.h>

namespace qb::server::preview::pages::data_url {
namespace {

using Text = std::optional<std::string_view>;
using Maybe = std::optional<std::string>;

// Despite the name, a text need not look like a link to be kept: " not a url at all " comes back
// trimmed. Only absent, blank and "data:" texts are dropped.
TEST(NonDataUrl, KeepsTrimmedLinksOnly) {
  const struct {
    Text in;
    Maybe out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u00a0\u3000", std::nullopt},  // no-break and ideographic spaces are white space
      {"  https://x.test/a.png \r\n", "https://x.test/a.png"},
      {"\u00a0https://x.test/a\u3000", "https://x.test/a"},
      {"  data:image/png;base64,AAAA", std::nullopt},
      {"data:", std::nullopt},
      {"DATA:image/png;base64,AAAA", "DATA:image/png;base64,AAAA"},  // the prefix is case-sensitive
      {" not a url at all ", "not a url at all"},
  };
  for (const auto& c : cases) {
    // An absent input has no text to print, so a placeholder stands in for it in the message.
    EXPECT_EQ(non_data_url(c.in), c.out) << (c.in ? *c.in : "<absent>");
  }
}

TEST(InlineBase64Data, ReadsDataUrls) {
  // The rows vary one thing at a time: the marker's case and position, empty pieces, parameters,
  // and commas in the payload. An empty payload is still a result, as in "data:image/png;base64,",
  // while a header without the marker or a text without a comma gives nothing.
  const struct {
    std::string_view in;
    std::optional<InlineData> out;
  } cases[] = {
      {"data:image/png;base64,iVBOR", InlineData{"iVBOR", "image/png"}},
      {" \n data:image/png;base64,iVBOR \t", InlineData{"iVBOR", "image/png"}},
      {"data:image/png;BASE64,xx", InlineData{"xx", "image/png"}},
      {"data:IMAGE/PNG;Base64,xx", InlineData{"xx", "IMAGE/PNG"}},
      {"data:;base64,xx", InlineData{"xx", std::nullopt}},
      {"data:base64,xx", InlineData{"xx", std::nullopt}},
      {"data:image/png;charset=utf-8;base64,xx", InlineData{"xx", "image/png"}},
      {"data:base64;image/png,xx", InlineData{"xx", "image/png"}},
      {"data:image/png;;base64,xx", InlineData{"xx", "image/png"}},
      // A parameter in first place means the default text/plain: no media type is named.
      {"data:charset=utf-8;base64,xx", InlineData{"xx", std::nullopt}},
      {"data:charset=utf-8;image/png;base64,xx", InlineData{"xx", std::nullopt}},
      {"data:image/png;base64,", InlineData{"", "image/png"}},
      {"data:image/png;base64,a,b,,c", InlineData{"a,b,,c", "image/png"}},
      {"data:text/plain;base64,not base64 at all!", InlineData{"not base64 at all!", "text/plain"}},
      // A space before the marker makes it another piece; without the marker there is nothing.
      {"data:image/png; base64,xx", std::nullopt},
      {"data:image/png,xx", std::nullopt},
      {"data:,xx", std::nullopt},
      {"data:", std::nullopt},
      {"data:image/png;base64", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inline_base64_data(c.in), c.out) << c.in;
  }
}

TEST(InlineBase64Data, ReadsOtherTextsAsBarePayloads) {
  const struct {
    Text in;
    std::optional<InlineData> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
      {"\u00a0\u3000", std::nullopt},
      {"http://x.test/a.png", std::nullopt},
      {"https://x.test/a.png", std::nullopt},
      {"http://", std::nullopt},
      {" https://", std::nullopt},
      {"HTTPS://x.test/a", InlineData{"HTTPS://x.test/a", std::nullopt}},
      {"Data:image/png;base64,xx", InlineData{"Data:image/png;base64,xx", std::nullopt}},
      {"  iVBORw0KGgo=\n", InlineData{"iVBORw0KGgo=", std::nullopt}},
      {"dat", InlineData{"dat", std::nullopt}},
      {"\u3000QUJD\u00a0", InlineData{"QUJD", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Compares payload and media type together, so a bare payload that gained a type would fail.
    EXPECT_EQ(inline_base64_data(c.in), c.out) << (c.in ? *c.in : "<absent>");
  }
}

}  // namespace
}  // namespace qb::server::preview::pages::data_url
