#include "core/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/json/parse.h"
#include "core/text/unicode.h"

namespace qb::json::detail {
namespace {

// Nesting depth at which arrays and objects are refused; the root container is level 1.
constexpr int kDepthLimit = static_cast<int>(kMaxDepth);

bool is_ws(char c) {
  constexpr std::uint64_t kSpaces =
      (1ULL << ' ') | (1ULL << '\n') | (1ULL << '\t') | (1ULL << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kSpaces >> byte) & 1) != 0;
}
// The offset of the first byte at or after `i` that is not white space.
std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Building the node tree, in pre-order ----

// The node tree of a document under construction. The node vector is kept longer than the
// nodes written so far (its spare nodes fresh from value-initialisation) and cut to them at the
// end, so that adding a node is a store rather than a call.
class Tree {
 public:
  // `doc` has no nodes yet; `expected` is a guess of how many it will get.
  Tree(Doc& doc, std::size_t expected) : doc_(doc) { resize(std::max<std::size_t>(expected, 16)); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { doc_.nodes.resize(count_); }

  Doc& doc() { return doc_; }
  Node& operator[](std::uint32_t idx) { return nodes_[idx]; }
  // The index of the next node.
  std::uint32_t size() const { return count_; }

  std::uint32_t open(NodeKind kind) {
    if (count_ == room_) [[unlikely]]
      resize(2 * std::size_t{room_});
    nodes_[count_].kind = kind;
    return count_++;
  }
  // Marks the end of the node's subtree: everything added since it was opened.
  void close(std::uint32_t idx) { nodes_[idx].end = count_; }
  void close_container(std::uint32_t idx, std::uint32_t count) {
    nodes_[idx].size = count;
    close(idx);
  }
  // A node without children, for the caller to fill in.
  Node& leaf(NodeKind kind) {
    const std::uint32_t idx = open(kind);
    close(idx);
    return nodes_[idx];
  }

 private:
  [[gnu::noinline]] void resize(std::size_t size) {
    doc_.nodes.resize(size);
    nodes_ = doc_.nodes.data();
    room_ = static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
  }

  Doc& doc_;
  Node* nodes_ = nullptr;
  std::uint32_t room_ = 0;
  std::uint32_t count_ = 0;
};

// One of 64 bits, picked by a key's length and its first and last bytes: keys of different bits
// differ, so an object whose keys all have bits of their own has no repeated key.
std::uint64_t key_bit(std::string_view key) {
  const std::size_t first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
  const std::size_t last = key.empty() ? 0 : static_cast<unsigned char>(key.back());
  return std::uint64_t{1} << ((key.size() * 5 + first * 3 + last) & 63);
}

// The closing bracket of a container and the errors about its separators.
struct Brackets {
  char close;
  std::string_view eof;
  std::string_view no_comma;
};
constexpr Brackets kList{']', "EOF while parsing a list", "expected `,` or `]`"};
constexpr Brackets kMap{'}', "EOF while parsing an object", "expected `,` or `}`"};

class Parser {
 public:
  // Documents have a node for about every 16 bytes of text, often fewer; the guess is bounded,
  // since a long text may be a few long strings.
  Parser(std::string_view text, Doc& doc, ReadError& error)
      : text_(text),
        doc_(doc),
        tree_(doc, std::min<std::size_t>(text.size() / 16, 4096)),
        error_(error) {}

  bool parse_root(TagCheck* tag) {
    tag_ = tag;
    if (!parse_value(0)) return false;
    doc_.root_end = i_;
    return true;
  }

 private:
  // Errors at the last byte consumed, or at the byte about to be read.
  bool fail_here(std::string_view reason) { return fail_at(reason, i_, false); }
  bool fail_peek(std::string_view reason) { return fail_at(reason, i_, true); }
  bool fail_at(std::string_view reason, std::size_t index, bool peek) {
    error_ = positioned(std::string(reason), text_, index, peek);
    return false;
  }

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  void skip_ws() { i_ = qb::json::detail::skip_ws(text_, i_); }

  bool parse_value(int depth) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return parse_ident("null", NodeKind::Null);
      case 't':
        return parse_ident("true", NodeKind::True);
      case 'f':
        return parse_ident("false", NodeKind::False);
      case '-':
        ++i_;
        return parse_number(false);
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(true);
      case '"':
        ++i_;
        return parse_string(tree_.open(NodeKind::String));
      case '[':
      case '{': {
        if (depth + 1 >= kDepthLimit) {
          fail_peek("recursion limit exceeded");
          error_.reason = ReadError::Kind::TooDeep;
          return false;
        }
        const bool list = text_[i_++] == '[';
        return list ? parse_array(depth + 1) : parse_object(depth + 1);
      }
      default:
        return fail_peek("expected value");
    }
  }

  bool parse_ident(std::string_view word, NodeKind kind) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return fail_here("EOF while parsing a value");
      char c = text_[i_++];
      if (c != word[k]) return fail_here("expected ident");
    }
    tree_.leaf(kind);
    return true;
  }

  // Called with the sign already consumed.
  bool parse_number(bool positive) {
    std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return fail_here("EOF while parsing a value");
    char c = text_[i_++];
    std::uint64_t value = 0;
    bool is_float = false;
    if (c == '0') {
      if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      value = static_cast<std::uint64_t>(c - '0');
      while (!at_end() && is_digit(peek())) {
        auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (!is_float) {
          if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            is_float = true;  // too long for 64 bits: read as a floating point number
          } else {
            value = value * 10 + digit;
          }
        }
        ++i_;
      }
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(text_[i_++])) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!is_float) {
      if (positive) {
        tree_.leaf(NodeKind::UInt).u = value;
        return true;
      }
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      if (value != 0 && value <= kMinMagnitude) {
        tree_.leaf(NodeKind::Int).i = value == kMinMagnitude
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(value);
        return true;
      }
      // -0 and negative numbers beyond 64 bits are floating point numbers.
    }
    double d = 0;
    std::string_view digits = text_.substr(start, i_ - start);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) {
      std::string copy(digits);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(d)) return fail_here("number out of range");
    tree_.leaf(NodeKind::Float).f = d;
    return true;
  }

  // Called after the opening quote; fills and closes the String node `idx`.
  [[gnu::always_inline]] bool parse_string(std::uint32_t idx) {
    const std::size_t start = i_;
    bool non_ascii = false;
    i_ = plain_run(text_.data(), text_.size(), i_, non_ascii);
    if (i_ < text_.size() && text_[i_] == '"') {
      // No escape: the node is a view into the text.
      Node& node = tree_[idx];
      node.offset = static_cast<std::uint32_t>(start);
      node.size = static_cast<std::uint32_t>(i_ - start);
      node.end = idx + 1;
      ++i_;
      return !non_ascii || checked_utf8(node);
    }
    return parse_escaped_string(idx, start, non_ascii);
  }

  // The rest of a string from its first backslash (or a control character, or the end), the
  // text unescaped into the scratch buffer.
  [[gnu::noinline]] bool parse_escaped_string(std::uint32_t idx, std::size_t start,
                                              bool non_ascii) {
    const std::size_t scratch_start = doc_.scratch.size();
    const char* data = text_.data();
    const std::size_t n = text_.size();
    for (;;) {
      if (i_ >= n) return fail_here("EOF while parsing a string");
      const char c = data[i_];
      if (c == '"') {
        doc_.scratch.append(data + start, i_ - start);
        ++i_;
        break;
      }
      if (c != '\\') {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      doc_.scratch.append(data + start, i_ - start);
      ++i_;
      if (!parse_escape()) return false;
      start = i_;
      i_ = plain_run(data, n, i_, non_ascii);
    }
    Node& node = tree_[idx];
    node.escaped = true;
    node.offset = static_cast<std::uint32_t>(scratch_start);
    node.size = static_cast<std::uint32_t>(doc_.scratch.size() - scratch_start);
    node.end = idx + 1;
    return !non_ascii || checked_utf8(node);
  }

  bool checked_utf8(const Node& node) {
    return text::is_valid_utf8(doc_.str(node)) || fail_here("invalid unicode code point");
  }

  bool parse_escape() {
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = text_[i_++];
    static constexpr std::string_view kLetters = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = kLetters.find(c); k != std::string_view::npos) {
      doc_.scratch.push_back(kMeanings[k]);
      return true;
    }
    if (c == 'u') return parse_unicode_escape();
    return fail_here("invalid escape");
  }

  bool decode_hex(std::uint32_t& out) {
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail_here("EOF while parsing a string");
    }
    out = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[i_ + static_cast<std::size_t>(k)]);
      ok &= h >= 0;
      out = (out << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    i_ += 4;
    return ok || fail_here("invalid escape");
  }

  bool parse_unicode_escape() {
    std::uint32_t first = 0;
    if (!decode_hex(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      text::append_utf8(doc_.scratch, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail_here("EOF while parsing a string");
      if (text_[i_++] != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t second = 0;
    if (!decode_hex(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    text::append_utf8(doc_.scratch, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
  }

  // The value of a root member or element that holds the tag: a string naming a variant.
  bool parse_tag_value(int depth) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    char c = peek();
    if (c == '[' || c == '{') {
      return fail_here(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                       ", expected variant identifier");
    }
    const std::uint32_t idx = tree_.size();
    if (!parse_value(depth)) return false;
    if (tree_[idx].kind != NodeKind::String) {
      return fail_here("invalid type: " + found_text(doc_, idx) + ", expected variant identifier");
    }
    std::string_view name = doc_.str(idx);
    auto it = std::find(tag_->names.begin(), tag_->names.end(), name);
    if (it == tag_->names.end()) {
      return fail_here("unknown variant `" + std::string(name) + "`, expected " +
                       one_of(tag_->names));
    }
    tag_->selected = static_cast<int>(it - tag_->names.begin());
    return true;
  }

  bool missing_tag() { return fail_here("missing field `" + std::string(tag_->key) + "`"); }

  enum class Next { Item, End, Failed };

  // Steps over white space and, after the first item, the separating comma to the next item of
  // a container; End once its closing bracket is consumed.
  Next next_item(bool first, const Brackets& b) {
    skip_ws();
    if (at_end()) return fail_next(b.eof);
    if (peek() == b.close) {
      ++i_;
      return Next::End;
    }
    if (!first) {
      if (peek() != ',') return fail_next(b.no_comma);
      ++i_;
      skip_ws();
      if (at_end()) return fail_next("EOF while parsing a value");
      if (peek() == b.close) return fail_next("trailing comma");
    }
    return Next::Item;
  }
  Next fail_next(std::string_view reason) {
    fail_peek(reason);
    return Next::Failed;
  }

  bool parse_array(int depth) {
    const std::uint32_t idx = tree_.open(NodeKind::Array);
    TagCheck* tag = depth == 1 ? tag_ : nullptr;
    std::uint32_t count = 0;
    for (;; ++count) {
      const Next next = next_item(count == 0, kList);
      if (next == Next::End) break;
      if (next == Next::Failed) return false;
      const bool ok = tag != nullptr && count == 0 ? parse_tag_value(depth) : parse_value(depth);
      if (!ok) return false;
    }
    tree_.close_container(idx, count);
    if (tag != nullptr && count == 0) return missing_tag();
    return true;
  }

  bool parse_object(int depth) {
    const std::uint32_t idx = tree_.open(NodeKind::Object);
    TagCheck* tag = depth == 1 ? tag_ : nullptr;
    bool tag_seen = false;
    std::uint64_t key_bits = 0;
    bool distinct = true;
    std::uint32_t count = 0;
    for (;; ++count) {
      const Next next = next_item(count == 0, kMap);
      if (next == Next::End) break;
      if (next == Next::Failed) return false;
      if (peek() != '"') return fail_peek("key must be a string");
      ++i_;
      const std::uint32_t key = tree_.open(NodeKind::String);
      if (!parse_string(key)) return false;
      const std::string_view name = doc_.str(key);
      const std::uint64_t bit = key_bit(name);
      distinct &= (key_bits & bit) == 0;
      key_bits |= bit;
      bool is_tag = tag != nullptr && name == tag->key;
      if (is_tag && tag_seen) return fail_here("duplicate field `" + std::string(tag->key) + "`");
      // In compact text the colon follows the key.
      if (at_end() || peek() != ':') {
        skip_ws();
        if (at_end()) return fail_peek(kMap.eof);
        if (peek() != ':') return fail_peek("expected `:`");
      }
      ++i_;
      tag_seen |= is_tag;
      if (!(is_tag ? parse_tag_value(depth) : parse_value(depth))) return false;
    }
    tree_.close_container(idx, count);
    tree_[idx].distinct = distinct;
    if (tag != nullptr && !tag_seen) return missing_tag();
    return true;
  }

  std::string_view text_;
  Doc& doc_;
  Tree tree_;
  ReadError& error_;
  TagCheck* tag_ = nullptr;
  std::size_t i_ = 0;
};

void push_string(Tree& tree, std::string_view s) {
  Doc& doc = tree.doc();
  Node& node = tree.leaf(NodeKind::String);
  node.escaped = true;
  node.offset = static_cast<std::uint32_t>(doc.scratch.size());
  node.size = static_cast<std::uint32_t>(s.size());
  doc.scratch.append(s);
}

void push_json(const Json& v, Tree& tree) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      tree.leaf(NodeKind::Null);
      return;
    case Json::value_t::boolean:
      tree.leaf(v.get<bool>() ? NodeKind::True : NodeKind::False);
      return;
    case Json::value_t::number_unsigned:
      tree.leaf(NodeKind::UInt).u = v.get<std::uint64_t>();
      return;
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0) {
        tree.leaf(NodeKind::Int).i = n;
      } else {
        tree.leaf(NodeKind::UInt).u = static_cast<std::uint64_t>(n);
      }
      return;
    }
    case Json::value_t::number_float:
      tree.leaf(NodeKind::Float).f = v.get<double>();
      return;
    case Json::value_t::string:
      push_string(tree, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const std::uint32_t idx = tree.open(NodeKind::Array);
      for (const auto& e : v) push_json(e, tree);
      tree.close_container(idx, static_cast<std::uint32_t>(v.size()));
      return;
    }
    case Json::value_t::object: {
      const std::uint32_t idx = tree.open(NodeKind::Object);
      for (const auto& [k, e] : v.items()) {
        push_string(tree, k);
        push_json(e, tree);
      }
      tree.close_container(idx, static_cast<std::uint32_t>(v.size()));
      tree[idx].distinct = true;  // the keys of a value are unique
      return;
    }
  }
}

// Builds the free value of node `idx` where it belongs: `place` constructs a Json from the
// arguments it is given in its final place and returns it, and containers are filled there.
template <class Place>
void build_value(const Doc& doc, std::uint32_t idx, Place&& place);

// An insertion-ordered object is a vector of members underneath: filled in place, with the
// keys compared as views.
using Members = std::vector<std::pair<const std::string, Json>>;

// The places of a new last element and of a new last member of `key`.
auto element_place(Json::array_t& elements) {
  return [&elements](auto&&... args) -> Json& {
    return elements.emplace_back(std::forward<decltype(args)>(args)...);
  };
}
auto member_place(Members& members, std::string_view key) {
  return [&members, key](auto&&... args) -> Json& {
    return members
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<decltype(args)>(args)...))
        .second;
  };
}

void fill_array(const Doc& doc, std::uint32_t idx, Json::array_t& elements) {
  const Node& n = doc.nodes[idx];
  elements.reserve(n.size);
  for (std::uint32_t k = 0, e = idx + 1; k < n.size; ++k, e = doc.nodes[e].end)
    build_value(doc, e, element_place(elements));
}

void fill_object(const Doc& doc, std::uint32_t idx, Json::object_t& object) {
  const Node& n = doc.nodes[idx];
  Members& members = object;
  members.reserve(n.size);
  auto append = [&members](std::string_view key) { return member_place(members, key); };
  if (n.distinct) {
    for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = doc.next_member(m)) {
      build_value(doc, m + 1, append(doc.str(m)));
    }
    return;
  }
  // Past a few dozen members, keys are found through a hash index rather than by a linear
  // search, so that one object of many distinct keys does not cost n² comparisons.
  constexpr std::uint32_t kIndexFrom = 32;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = doc.next_member(m)) {
    const std::string_view key = doc.str(m);
    // A repeated key keeps its first place and takes its last value.
    std::size_t at = members.size();
    if (n.size < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) {
          at = i;
          break;
        }
      }
    } else {
      // The views point into the document, which outlives this call.
      at = index.try_emplace(key, members.size()).first->second;
    }
    if (at < members.size()) {
      build_value(doc, m + 1, [&value = members[at].second](auto&&... args) -> Json& {
        return value = Json(std::forward<decltype(args)>(args)...);
      });
    } else {
      build_value(doc, m + 1, append(key));
    }
  }
}

template <class Place>
void build_value(const Doc& doc, std::uint32_t idx, Place&& place) {
  const Node& n = doc.nodes[idx];
  switch (n.kind) {
    case NodeKind::Null:
      place(nullptr);
      return;
    case NodeKind::False:
      place(false);
      return;
    case NodeKind::True:
      place(true);
      return;
    case NodeKind::UInt:
      place(n.u);
      return;
    case NodeKind::Int:
      place(n.i);
      return;
    case NodeKind::Float:
      place(n.f);
      return;
    case NodeKind::String:
      place(doc.str(n));
      return;
    case NodeKind::Array:
      fill_array(doc, idx, *place(Json::value_t::array).template get_ptr<Json::array_t*>());
      return;
    case NodeKind::Object:
      fill_object(doc, idx, *place(Json::value_t::object).template get_ptr<Json::object_t*>());
      return;
  }
}

}  // namespace

ReadError positioned(std::string reason, std::string_view text, std::size_t index, bool peek) {
  if (peek) index = std::min(text.size(), index + 1);
  index = std::min(index, text.size());
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  ReadError err;
  err.line = line;
  err.column = index - line_start;
  err.text = std::move(reason);
  err.text += " at line " + std::to_string(err.line) + " column " + std::to_string(err.column);
  return err;
}

bool parse_document(std::string_view text, Doc& doc, TagCheck* tag, ReadError& error) {
  doc.clear();
  doc.text = text;
  Parser parser(text, doc, error);
  return parser.parse_root(tag);
}

std::optional<ReadError> trailing_error(const Doc& doc) {
  const std::size_t i = skip_ws(doc.text, doc.root_end);
  if (i == doc.text.size()) return std::nullopt;
  return positioned("trailing characters", doc.text, i, true);
}

void doc_from_json(const Json& value, Doc& doc) {
  doc.clear();
  doc.text = {};
  Tree tree(doc, 0);
  push_json(value, tree);
}

std::string float_text(double x) {
  std::string out;
  if (std::signbit(x)) {
    out.push_back('-');
    x = -x;
  }
  if (x == 0) return out + "0.0";
  // Shortest round-trip digits and the decimal exponent, from the scientific form d.ddde±x.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= x < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string found_text(const Doc& doc, std::uint32_t idx) {
  const Node& n = doc.nodes[idx];
  switch (n.kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::False:
      return "boolean `false`";
    case NodeKind::True:
      return "boolean `true`";
    case NodeKind::UInt:
      return "integer `" + std::to_string(n.u) + "`";
    case NodeKind::Int:
      return "integer `" + std::to_string(n.i) + "`";
    case NodeKind::Float:
      return "floating point `" + float_text(n.f) + "`";
    case NodeKind::String:
      return "string " + text::debug_quote(doc.str(n));
    case NodeKind::Array:
      return "sequence";
    case NodeKind::Object:
      return "map";
  }
  return {};
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  if (names.size() > 2) out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

Json to_value(const Doc& doc, std::uint32_t idx) {
  Json out;
  build_value(doc, idx, [&out](auto&&... args) -> Json& {
    return out = Json(std::forward<decltype(args)>(args)...);
  });
  return out;
}

void assign_value(const Doc& doc, std::uint32_t idx, Json& out) {
  const Node& n = doc.nodes[idx];
  if (n.kind == NodeKind::String && out.is_string()) {
    out.get_ref<std::string&>().assign(doc.str(n));
    return;
  }
  if (n.kind == NodeKind::Array && out.is_array()) {
    auto& elements = *out.get_ptr<Json::array_t*>();
    if (elements.size() > n.size) elements.resize(n.size);
    std::uint32_t e = idx + 1;
    for (std::uint32_t k = 0; k < elements.size(); ++k, e = doc.nodes[e].end)
      assign_value(doc, e, elements[k]);
    elements.reserve(n.size);
    for (auto k = static_cast<std::uint32_t>(elements.size()); k < n.size;
         ++k, e = doc.nodes[e].end)
      build_value(doc, e, element_place(elements));
    return;
  }
  // An object is reused while its keys come in the same order; from the first key that differs
  // its members are built anew. Repeated keys are left to the full build.
  if (n.kind == NodeKind::Object && n.distinct && out.is_object()) {
    Members& members = *out.get_ptr<Json::object_t*>();
    std::uint32_t k = 0;
    std::uint32_t m = idx + 1;
    for (; k < n.size && k < members.size() && members[k].first == doc.str(m);
         ++k, m = doc.next_member(m))
      assign_value(doc, m + 1, members[k].second);
    while (members.size() > k) members.pop_back();
    members.reserve(n.size);
    for (; k < n.size; ++k, m = doc.next_member(m))
      build_value(doc, m + 1, member_place(members, doc.str(m)));
    return;
  }
  build_value(doc, idx, [&out](auto&&... args) -> Json& {
    return out = Json(std::forward<decltype(args)>(args)...);
  });
}

}  // namespace qb::json::detail
