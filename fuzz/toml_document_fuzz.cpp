// The format-preserving TOML editor. The input is a document, optionally followed by a NUL byte
// and an edit script. A document that parses renders back byte for byte; after every edit the
// rendered text parses again, renders back unchanged and shows a set value where it was set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/text/unicode.h"
#include "core/toml/document.h"
#include "core/toml/value.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

// A key or table name for an edit. Valid UTF-8 only: the writer turns invalid bytes into U+FFFD,
// so two different invalid keys would name one TOML key (the editor's callers pass keys taken
// from parsed JSON, which are valid UTF-8).
std::string pick_name(FuzzedDataProvider& in, std::size_t max_length) {
  return text::to_utf8_lossy(in.ConsumeRandomLengthString(max_length));
}
using toml::Document;
using toml::Path;
using toml::Value;

// A table of the document (or below one) to edit: walks down its sub-tables, sometimes ending
// in a new name.
Path pick_table(const Document& doc, FuzzedDataProvider& in) {
  Path path;
  while (in.remaining_bytes() > 0 && in.ConsumeBool()) {
    const auto subs = doc.sub_tables(path);
    if (subs.empty() || in.ConsumeBool()) {
      path.push_back(pick_name(in, 12));
      break;
    }
    path.push_back(subs[in.ConsumeIntegralInRange<std::size_t>(0, subs.size() - 1)]);
  }
  return path;
}

// A key of the table, or a new one.
std::string pick_key(const Document& doc, const Path& table, FuzzedDataProvider& in) {
  const auto children = doc.children(table);
  if (!children.empty() && in.ConsumeBool()) {
    return children[in.ConsumeIntegralInRange<std::size_t>(0, children.size() - 1)].key;
  }
  return pick_name(in, 12);
}

// Up to three distinct keys: the editor's callers never give a table or an inline table the same
// key twice.
std::vector<std::string> pick_keys(FuzzedDataProvider& in) {
  std::vector<std::string> keys;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    std::string key = pick_name(in, 8);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

Value pick_value(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth < 2 ? 6 : 3)) {
    case 0:
      return Value::string(in.ConsumeRandomLengthString(24));
    case 1:
      return Value::integer(in.ConsumeIntegral<std::int64_t>());
    case 2:
      return Value::floating(in.ConsumeFloatingPoint<double>());
    case 3:
      return Value::boolean(in.ConsumeBool());
    case 4: {
      std::vector<std::string> items(in.ConsumeIntegralInRange(0, 3));
      for (auto& item : items) item = in.ConsumeRandomLengthString(8);
      return Value::string_array(items);
    }
    case 5: {
      std::vector<Value> items;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        items.push_back(pick_value(in, depth + 1));
      return Value::array(items);
    }
    default: {
      std::vector<std::pair<std::string, Value>> members;
      for (auto& key : pick_keys(in))
        members.emplace_back(std::move(key), pick_value(in, depth + 1));
      return Value::inline_table(members);
    }
  }
}

// Applies one edit; on success of a set, the item reads back with the value's text.
void edit(Document& doc, FuzzedDataProvider& in) {
  const Path table = pick_table(doc, in);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: {
      const std::string key = pick_key(doc, table, in);
      const Value value = pick_value(in);
      if (doc.set(table, key, value)) {
        Path item = table;
        item.push_back(key);
        const auto got = doc.get(item);
        fuzz::check(got.has_value() && got->text == value.text() && got->kind == value.kind(),
                    "a set item reads back with its value");
      }
      break;
    }
    case 1:
      (void)doc.remove(table, pick_key(doc, table, in));
      break;
    case 2:
      if (doc.ensure_table(table)) {
        const auto kind = doc.kind(table);
        fuzz::check(kind == toml::NodeKind::Table || kind == toml::NodeKind::ImplicitTable,
                    "an ensured table is a standard table");
      }
      break;
    case 3: {
      std::vector<std::pair<std::string, Value>> items;
      for (auto& key : pick_keys(in)) items.emplace_back(std::move(key), pick_value(in));
      (void)doc.replace_table(table, items);
      break;
    }
    default:
      (void)doc.remove_table(table);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::string_view script =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  (void)toml::parse_path(text.substr(0, 64));
  auto doc = Document::parse(text);
  fuzz::check(doc.has_value() == toml::validate(text).has_value(),
              "the editor and the reader agree on what is valid TOML");
  if (!doc) {
    (void)doc.error().message();
    return 0;
  }
  fuzz::check(doc->render() == text, "an unedited document renders byte for byte");

  FuzzedDataProvider in(reinterpret_cast<const std::uint8_t*>(script.data()), script.size());
  int edits = 0;
  do {
    edit(*doc, in);
    const std::string rendered = doc->render();
    auto again = Document::parse(rendered);
    if (!again) {
      std::fprintf(stderr, "edited document:\n%s\nerror: %s\n", rendered.c_str(),
                   again.error().message().c_str());
    }
    fuzz::check(again.has_value(), "an edited document parses again");
    fuzz::check(again->render() == rendered, "an edited document renders back unchanged");
  } while (in.remaining_bytes() > 0 && ++edits < 8);
  return 0;
}
