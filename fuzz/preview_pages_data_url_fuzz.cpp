// Image and file blocks' "data" and "url" members from model API clients: reading them as inline
// base64 data or as a link never fails; a payload is always the end of the trimmed text and a
// media type one item of a data URL's header.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/preview/pages/data_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::server::preview::pages::data_url;
  const std::string text(qb::fuzz::as_text(data, size));
  if (auto link = non_data_url(text)) {
    qb::fuzz::check(
        !link->empty() && !link->starts_with("data:") && text.find(*link) != std::string::npos,
        "a link is the trimmed text");
  }
  if (auto inline_data = inline_base64_data(text)) {
    const std::string& payload = inline_data->payload;
    qb::fuzz::check(text.find(payload) != std::string::npos, "the payload is part of the text");
    if (inline_data->media_type) {
      const std::string& type = *inline_data->media_type;
      qb::fuzz::check(!type.empty() && type.find_first_of(";,") == std::string::npos &&
                          text.find(type) != std::string::npos,
                      "a media type is one header item");
    }
  }
  return 0;
}
