#include "core/json/compact.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json/reader.h"
#include "core/text/unicode.h"

namespace qb::json::detail {

namespace {

// For each byte: 0 when it is copied as it is, else the letter of its short escape, or 'u' for
// the six-character form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// The serializer's own rendering of one value (its output adapter appends to `out`).
void write_with_serializer(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

// `text` between quotes; false (nothing written) when it is not well-formed UTF-8.
bool write_string(std::string& out, std::string_view text) {
  // The plain start of the text, eight bytes at a time and then byte by byte.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, text.data() + i, 8);
    if (const std::uint64_t flagged = special_string_bytes(word); flagged != 0) {
      i += static_cast<std::size_t>(__builtin_ctzll(flagged)) >> 3;
      break;
    }
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 &&
         kEscapes[static_cast<unsigned char>(text[i])] == 0) {
    ++i;
  }
  if (i == text.size()) {
    // Nothing to escape, the usual case: one copy between the quotes.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return true;
  }
  // The plain start is ASCII, so the text is well-formed exactly when the rest is.
  if (!text::is_valid_utf8(text.substr(i))) return false;
  while (i < text.size() && kEscapes[static_cast<unsigned char>(text[i])] == 0) ++i;
  out.push_back('"');
  std::size_t run = 0;
  for (; i < text.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i]);
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, 6);
    } else {
      const char code[2] = {'\\', escape};
      out.append(code, 2);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      write_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::string:
      if (!write_string(out, value.get_ref<const Json::string_t&>())) {
        write_with_serializer(out, value);
      }
      return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(out, key)) write_with_serializer(out, Json(key));
        out.push_back(':');
        write_compact(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      write_with_serializer(out, value);
      return;
  }
}

}  // namespace qb::json::detail
