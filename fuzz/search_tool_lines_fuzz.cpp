// The search tool's answer lines: arbitrary bytes read as one answer envelope. A line that reads
// has a response only when it is complete; that response, written and read again, is the same
// record and writes the same text (its results' scores aside, which may be written as null when
// not finite). A refused line has a message. The request records write for any text they hold.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/record.h"
#include "core/search/web_search.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

bool finite_scores(const search::WebSearchResponse& response) {
  for (const auto& result : response.results) {
    if (result.score && !std::isfinite(*result.score)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto line = json::read_record<search::SearchToolRpcResponse>(text);
  if (!line) {
    fuzz::check(!line.error().message().empty(), "a refused line has a message");
  } else if (line->result && finite_scores(*line->result)) {
    const std::string written = json::write_record_compact(*line->result);
    auto again = json::read_record<search::WebSearchResponse>(written);
    fuzz::check(again.has_value(), "a written response reads");
    fuzz::check(*again == *line->result, "a response reads back as written");
    fuzz::check(json::write_record_compact(*again) == written, "writing a response is stable");
  }

  // Any text goes into a request line, which is JSON.
  search::SearchToolRpcRequest request;
  request.id = std::string(text.substr(0, 16));
  request.method = "web_search";
  request.params.query = std::string(text);
  request.params.providers = {std::string(text.substr(0, 8))};
  const std::string written = json::write_record_compact(request);
  fuzz::check(!json::Json::parse(written, nullptr, false).is_discarded(), "a request line is JSON");
  return 0;
}
