// The strict record reader and the record writer. The first byte picks the record: an internally
// tagged event, a record with every kind of member, a record with every kind of optional member,
// or the auth record with its array form; the rest is the text. A text that reads writes back as
// compact JSON that reads to the same value, and a value read from the text reads the same from
// the parsed document; the traced read accepts the same texts and stops inside them. Texts the
// reader refuses give a positioned or plain message; the free JSON writer handles whatever the
// general JSON parser accepts.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/record_test_types.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace types = json::testing;

template <class T>
void round_trip(std::string_view text) {
  auto value = json::read_record<T>(text);
  // The traced read accepts the same texts and places its stops inside the text.
  auto traced = json::read_record_traced<T>(text);
  fuzz::check(traced.has_value() == value.has_value(), "the traced read agrees with the reader");
  if (!traced) {
    fuzz::check(traced.error().error.line >= 1 && traced.error().error.column <= text.size(),
                "a traced stop lies inside the text");
  }
  if (!value) {
    fuzz::check(!value.error().message().empty(), "a refused text has a message");
    return;
  }
  const std::string written = json::write_record_compact(*value);
  auto again = json::read_record<T>(written);
  fuzz::check(again.has_value(), "a written record reads");
  fuzz::check(json::write_record_compact(*again) == written, "writing a record is stable");
  if constexpr (std::equality_comparable<T>) {
    fuzz::check(*again == *value, "a record reads back as written");
  }

  const json::Json doc = json::Json::parse(text, nullptr, false);
  fuzz::check(!doc.is_discarded(), "a text the record reader accepts is JSON");
  auto from_doc = json::from_json<T>(doc);
  fuzz::check(from_doc.has_value() && json::write_record_compact(*from_doc) == written,
              "a record reads the same from its parsed document");
}

// The free writer on any JSON: compact and pretty forms denote the same document.
void free_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  const json::Json& doc = *parsed;
  const std::string compact = json::to_compact(doc);
  const json::Json again = json::Json::parse(json::to_pretty(doc), nullptr, false);
  fuzz::check(!again.is_discarded(), "the pretty form is JSON");
  fuzz::check(json::to_compact(again) == compact, "compact and pretty forms agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip<types::Event>(text);
      break;
    case 1:
      round_trip<types::Sample>(text);
      break;
    case 2:
      round_trip<types::Kinds>(text);
      break;
    case 3:
      round_trip<types::Auth>(text);
      break;
    default:
      free_json(text);
      break;
  }
  return 0;
}
