#pragma once

// A reusable reader for many small JSON documents in a row, such as the events of a stream.
//
// It reads with the strict tokenizer of reader.h into a node buffer that it keeps between calls,
// then builds the Json value from the nodes in one pass: containers are sized before they are
// filled and keys are copied once. About four times nlohmann's own parse on chat stream events.
// It follows parse() (parse.h) in what it accepts: one document with white space around it,
// valid UTF-8 in strings, a repeated key keeping its first place and taking its last value,
// nesting refused at kMaxDepth. Only the error texts differ: they are the record reader's,
// "<reason> at line L column C".

#include <expected>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/json/reader.h"

namespace qb::json {

class DocumentReader {
 public:
  std::expected<Json, ParseError> parse(std::string_view text);
  // Reads `text` into `out`, reusing the room of what `out` holds where the new value has its
  // shape, as for the events of a stream, which mostly repeat the last one's; on an error `out`
  // is left as it was.
  std::expected<void, ParseError> parse_into(std::string_view text, Json& out);

 private:
  detail::Doc doc_;
};

}  // namespace qb::json
