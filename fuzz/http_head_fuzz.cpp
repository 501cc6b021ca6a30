// What a server sends as the heads of its responses, line by line as the transfer hands them
// over: the head reader keeps only status codes from 100 to 999 and valid, trimmed fields, and
// what error texts make of the lines as URLs holds no query or fragment and, once scrubbed, no
// user information.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "core/http/url.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

void check_head(const http::detail::HeadReader& reader) {
  for (const auto& h : reader.headers()) {
    fuzz::check(http::valid_header_name(h.name), "field name");
    fuzz::check(http::valid_header_value(h.value), "field value");
    fuzz::check(h.value.empty() || (h.value.front() != ' ' && h.value.back() != ' '),
                "field value trimmed");
  }
}

void check_url(std::string_view line) {
  const std::string redacted = http::redact_url(line);
  fuzz::check(redacted.find_first_of("?#") == std::string::npos, "redacted query");
  fuzz::check(redacted.size() <= line.size(), "redacted size");
  const std::string userinfo(http::detail::url_userinfo(line));
  if (!userinfo.empty() && userinfo.find('*') == std::string::npos) {
    const std::string scrubbed = http::detail::scrub(line, {userinfo});
    fuzz::check(scrubbed.find(userinfo) == std::string::npos, "scrubbed user information");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  http::detail::HeadReader reader;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? end : end - start + 1);
    start += line.size();
    const auto kind = reader.feed(line);
    if (kind == http::detail::HeadReader::Line::Status) {
      fuzz::check(reader.status() >= 100 && reader.status() <= 999, "status code");
      fuzz::check(reader.headers().empty(), "a new head starts empty");
    }
    check_head(reader);
    check_url(line);
  }
  return 0;
}
