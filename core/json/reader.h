#pragma once

// The strict JSON tokenizer behind the record readers (see record.h).
//
// This is our own recursive-descent parser rather than nlohmann's: the record readers report
// syntax errors, tag errors and trailing characters with the line and column at which reading
// stopped, and nlohmann's SAX interface gives no positions for errors raised by the consumer.
// One pass over the text builds a flat tree of nodes (pre-order, each container knowing where
// its subtree ends); strings without escapes are views into the text, unescaped strings live in
// one scratch buffer. Nothing is allocated per character or per node beyond the two reusable
// buffers.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors/error.h"
#include "core/json/json.h"

namespace qb::json {

// A failed read. `text` is the whole message; errors of the parsing stage end with
// " at line L column C" and also carry the position in `line` and `column` (0 otherwise).
struct ReadError {
  enum class Kind {
    Invalid,  // the text is no document of the expected shape
    TooDeep,  // nested json::kMaxDepth levels or deeper ("recursion limit exceeded")
  };

  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;
  Kind reason = Kind::Invalid;

  Kind kind() const { return reason; }
  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
};
static_assert(errors::Error<ReadError>);

}  // namespace qb::json

namespace qb::json::detail {

// The bytes of a 16-byte block of string text that end a plain run: a quote, a backslash or a
// control character (bit k of `stop` for byte k), and the bytes from 0x80 on, which belong to
// multi-byte UTF-8 sequences (bit k of `high`).
struct BlockBits {
  std::uint32_t stop = 0;
  std::uint32_t high = 0;
};

// Byte by byte, for any target; string_block gives the same bits.
inline BlockBits string_block_bytes(const char* p) {
  BlockBits bits;
  for (std::uint32_t k = 0; k < 16; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    bits.stop |= std::uint32_t{c == '"' || c == '\\' || c < 0x20} << k;
    bits.high |= std::uint32_t{c >= 0x80} << k;
  }
  return bits;
}

inline BlockBits string_block(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is a control character when the unsigned maximum with 0x1F leaves it at 0x1F.
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(v, below), below));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stop)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(v))};
#else
  return string_block_bytes(p);
#endif
}

// Fills `block` with the `size` (< 16) bytes at `p` and quotes after them, reading in pieces
// that do not pass the end (two overlapping ones from 4 bytes on).
inline void fill_tail_block(char (&block)[16], const char* p, std::size_t size) {
  std::memset(block, '"', sizeof block);
  if (size >= 8) {
    std::memcpy(block, p, 8);
    std::memcpy(block + size - 8, p + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(block, p, 4);
    std::memcpy(block + size - 4, p + size - 4, 4);
  } else {
    for (std::size_t k = 0; k < size; ++k) block[k] = p[k];
  }
}

// The bits of string_block for the `size` (< 16) bytes at `p`: `stop` always has a bit at `size`
// or below.
inline BlockBits string_tail_block(const char* p, std::size_t size) {
  char block[16];
  fill_tail_block(block, p, size);
  return string_block(block);
}

// The bits below bit `k`.
inline std::uint32_t bits_below(std::uint32_t bits, std::uint32_t k) {
  return bits & ((std::uint32_t{1} << k) - 1);
}

// The offset of the first quote, backslash or control character at or after `i` in the `n`
// bytes at `data` (`n` when there is none), noting whether a byte from 0x80 on comes before it.
[[gnu::always_inline]] inline std::size_t plain_run(const char* data, std::size_t n, std::size_t i,
                                                    bool& non_ascii) {
  for (; i + 16 <= n; i += 16) {
    const BlockBits bits = string_block(data + i);
    if (bits.stop != 0) {
      const auto k = static_cast<std::uint32_t>(std::countr_zero(bits.stop));
      non_ascii |= bits_below(bits.high, k) != 0;
      return i + k;
    }
    non_ascii |= bits.high != 0;
  }
  if (i >= n) return n;
  const BlockBits bits = string_tail_block(data + i, n - i);
  const auto k = static_cast<std::uint32_t>(std::countr_zero(bits.stop));
  non_ascii |= bits_below(bits.high, k) != 0;
  return std::min(i + k, n);
}

enum class NodeKind : std::uint8_t { Null, False, True, UInt, Int, Float, String, Array, Object };

struct Node {
  NodeKind kind = NodeKind::Null;
  bool escaped = false;    // String: the text lives in Doc::scratch
  bool distinct = false;   // Object: its keys are known to differ (false: they may repeat)
  std::uint32_t size = 0;  // String: bytes; Array: elements; Object: members
  std::uint32_t end = 0;   // index one past this node's subtree
  union {
    std::uint64_t u = 0;   // UInt
    std::int64_t i;        // Int (always negative)
    double f;              // Float
    std::uint32_t offset;  // String: start in the text or in the scratch buffer
  };
};

// A parsed document. Objects hold their members as key node, value subtree, key node, ...
struct Doc {
  std::string_view text;
  std::vector<Node> nodes;
  std::string scratch;
  std::size_t root_end = 0;  // offset just after the root value

  void clear() {
    nodes.clear();
    scratch.clear();
    root_end = 0;
  }
  std::string_view str(const Node& n) const {
    return {(n.escaped ? scratch.data() : text.data()) + n.offset, n.size};
  }
  std::string_view str(std::uint32_t idx) const { return str(nodes[idx]); }
  // The member after the one whose key node is `key`.
  std::uint32_t next_member(std::uint32_t key) const { return nodes[key + 1].end; }
};

// Checks on the members of the root object (or the first element of a root array) of an
// internally tagged record, done while parsing so that a bad tag is reported where it stands.
struct TagCheck {
  std::string_view key;                     // e.g. "event"
  std::span<const std::string_view> names;  // tag values in variant order
  int selected = -1;                        // out: index of the tag value found
};

// `reason` with the position suffix of a byte offset in `text`: the column of the last byte
// consumed (counted from 1 on its line), or with `peek` the column of the byte at `index`.
ReadError positioned(std::string reason, std::string_view text, std::size_t index, bool peek);

// Parses exactly one JSON value from `text` into `doc` (white space around it allowed, anything
// else after it is left for trailing_error). Returns false with the positioned error in `error`.
bool parse_document(std::string_view text, Doc& doc, TagCheck* tag, ReadError& error);

// The positioned "trailing characters" error when more than white space follows the root value.
std::optional<ReadError> trailing_error(const Doc& doc);

// Builds a document from an already parsed value.
void doc_from_json(const Json& value, Doc& doc);

// The description of an unexpected value: null, boolean `true`, integer `-3`,
// floating point `1.5`, string "a\"b", sequence, map.
std::string found_text(const Doc& doc, std::uint32_t idx);

// The shortest text that reads back as `x`, with ".0" on whole numbers and an exponent outside
// [1e-5, 1e16), as in 1.0, 0.00001, 1e16, 1.5e-7.
std::string float_text(double x);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The free JSON value of a node.
Json to_value(const Doc& doc, std::uint32_t idx);
// Makes `out` the free JSON value of a node, as to_value() would, reusing what `out` already
// holds where the value has the same shape: strings keep their room, arrays and objects their
// elements and members (an object while its keys come in the same order).
void assign_value(const Doc& doc, std::uint32_t idx, Json& out);

}  // namespace qb::json::detail
