#include "core/json/compact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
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

// The output string, written through a raw pointer into room made ahead: the string is kept at
// its full size while writing and cut to what was written at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { resume(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { pause(); }

  // Room for `size` more bytes at the returned position.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
    return at_;
  }
  void advance_to(char* at) { at_ = at; }

  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }

  // The serializer's own rendering of one value, appended after what was written so far.
  void put_with_serializer(const Json& value) {
    pause();
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out_), ' ',
                                              nlohmann::detail::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    resume();
  }

 private:
  void grow(std::size_t size) {
    const std::size_t used = written();
    const std::size_t target = std::max(used + size, 2 * out_.size() + 64);
#if defined(__cpp_lib_string_resize_and_overwrite)
    out_.resize_and_overwrite(target, [](char*, std::size_t n) { return n; });
#else
    out_.resize(target);
#endif
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  std::size_t written() const {
    return static_cast<std::size_t>(at_ - out_.data());
  }
  // The string holds exactly the bytes written.
  void pause() {
    out_.resize(written());
  }
  void resume() {
    at_ = out_.data() + out_.size();
    end_ = at_;
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// The rest of a string from its first byte that needs an escape or a UTF-8 check, at `i`, the
// bytes before it written at `at` and the string's end quote still to come; false (nothing
// written) when the text is not well-formed UTF-8.
[[gnu::noinline]] bool write_escaped_rest(Writer& w, char* at, std::string_view text,
                                          std::size_t i) {
  // The plain start is ASCII, so the text is well-formed exactly when the rest is.
  if (!text::is_valid_utf8(text.substr(i))) return false;
  w.advance_to(at + i);
  const char* data = text.data();
  bool non_ascii = false;
  for (;;) {
    const std::size_t stop = plain_run(data, text.size(), i, non_ascii);
    w.put(text.substr(i, stop - i));
    if (stop == text.size()) break;
    const auto c = static_cast<unsigned char>(data[stop]);
    const char escape = kEscapes[c];
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      w.put({code, 6});
    } else {
      const char code[2] = {'\\', escape};
      w.put({code, 2});
    }
    i = stop + 1;
  }
  w.put('"');
  return true;
}

// `text` between quotes; false (nothing written) when it is not well-formed UTF-8. Plain text is
// copied sixteen bytes at a time while it is checked.
[[gnu::always_inline]] inline bool write_string(Writer& w, std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  // Room for a whole block from any place of the text.
  char* at = w.room(n + 18);
  *at++ = '"';
  if (n < 16) {
    char block[16];
    fill_tail_block(block, data, n);
    const BlockBits bits = string_block(block);
    std::memcpy(at, block, 16);
    const auto k = static_cast<std::size_t>(std::countr_zero(bits.stop | bits.high));
    if (k < n) return write_escaped_rest(w, at, text, k);
  } else {
    // Whole blocks, the last one ending with the text (overlapping the one before it).
    for (std::size_t i = 0;; i = std::min(i + 16, n - 16)) {
      const BlockBits bits = string_block(data + i);
      std::memcpy(at + i, data + i, 16);
      if (const std::uint32_t special = bits.stop | bits.high; special != 0) {
        return write_escaped_rest(w, at, text,
                                  i + static_cast<std::size_t>(std::countr_zero(special)));
      }
      if (i + 16 == n) break;
    }
  }
  at[n] = '"';
  w.advance_to(at + n + 1);
  return true;
}

template <class Integer>
void write_integer(Writer& w, Integer value) {
  char* at = w.room(24);
  w.advance_to(std::to_chars(at, at + 24, value).ptr);
}

// As the serializer writes a number: null when it is not finite, else nlohmann's shortest
// round-trip form.
void write_float(Writer& w, double value) {
  if (!std::isfinite(value)) {
    w.put("null");
    return;
  }
  char* at = w.room(64);
  w.advance_to(nlohmann::detail::to_chars(at, at + 64, value));
}

void write_value(Writer& w, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      w.put("null");
      return;
    case Json::value_t::boolean:
      w.put(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      write_integer(w, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(w, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      write_float(w, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      if (!write_string(w, value.get_ref<const Json::string_t&>())) w.put_with_serializer(value);
      return;
    case Json::value_t::object: {
      w.put('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) w.put(',');
        first = false;
        if (!write_string(w, key)) w.put_with_serializer(Json(key));
        w.put(':');
        write_value(w, member);
      }
      w.put('}');
      return;
    }
    case Json::value_t::array: {
      w.put('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) w.put(',');
        first = false;
        write_value(w, element);
      }
      w.put(']');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      w.put_with_serializer(value);
      return;
  }
}

}  // namespace

void write_compact(std::string& out, const Json& value) {
  Writer writer(out);
  write_value(writer, value);
}

}  // namespace qb::json::detail
