/*
 * Holds TOML as an ordered list of sections whose entries keep their source text, so an edit
 * touches the entries concerned and `render` joins the rest unchanged. `Document::parse` drives
 * `Scanner`, which finds where keys and values end and reports trouble by throwing `ScanError`;
 * callers here turn that into an error result or an empty optional. The edit methods first ask
 * `kind` what a path stands for, then work on the section given by `find_table` or `append_table`.
 * The first section is the root table, has no header and must stay in place. Adding or erasing
 * sections can invalidate references into `sections_`, so lookups come after such changes.
 */
#include "core/toml/document.h"

#include <algorithm>
#include <cstdint>

#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/toml/reader_check.h"

namespace qb::toml {

namespace {

// Thrown by `Scanner::fail` and caught within this file. The byte offset is turned into a line
// number by `line_of` when a whole document is parsed.
struct ScanError {
  std::size_t offset;
  std::string reason;
};

bool is_bare_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

// Walks TOML text. Strings are decoded on the way (keys need their decoded form); every other
// construct is only stepped over, its text stays in the entry.
class Scanner {
 public:
  // Keeps a view, not a copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : s_(text) {}

  // Byte offset of the next unread character. It is public because `Document::parse` steps over
  // brackets and `=` itself and cuts entry texts between two positions.
  std::size_t pos = 0;

  bool eof() const { return pos >= s_.size(); }
  // Gives NUL past the end, so loops that wait for a certain character stop there without a bounds
  // check. A NUL in the text looks the same, so code that must tell them apart asks `eof`.
  char peek(std::size_t ahead = 0) const {
    return pos + ahead < s_.size() ? s_[pos + ahead] : '\0';
  }
  // `substr` throws when `pos` is beyond the size, so `pos` may reach the end of the text but must
  // not pass it.
  bool starts(std::string_view what) const { return s_.substr(pos).starts_with(what); }
  // Being `[[noreturn]]`, it may end functions that return a value, such as `string_value`,
  // without a dummy return.
  [[noreturn]] void fail(std::string message) const { throw ScanError{pos, std::move(message)}; }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos;
  }
  // A carriage return counts only when a line feed follows; a lone one is an ordinary character
  // here. The end of the text counts as a line end too.
  bool at_eol() const { return eof() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_eol()) ++pos;
  }
  // Consumes the line ending; the last line of a text may have none.
  void end_line() {
    if (eof()) return;
    if (peek() == '\n') {
      ++pos;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos += 2;
    } else {
      fail("expected the end of the line");
    }
  }
  // Used inside arrays and inline tables, where a value may span lines. The `eof` test matters:
  // `at_eol` is also true at the end, where `end_line` consumes nothing, and the loop would never
  // finish.
  void skip_space_comments_lines() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        skip_comment();
      } else if (!eof() && at_eol()) {
        end_line();
      } else {
        return;
      }
    }
  }

  // Splits at dots outside quotes: `a . "b.c"` gives the two parts `a` and `b.c`. Blanks after the
  // last part are consumed as well, so callers can test for `=` or `]` straight away.
  Path key() {
    Path out;
    for (;;) {
      skip_ws();
      out.push_back(key_part());
      skip_ws();
      if (peek() != '.') return out;
      ++pos;
    }
  }

  std::string string_value() {
    // The triple quotes must be tested before the single ones, or `"""` would be read as an empty
    // string followed by a stray quote.
    if (starts("\"\"\"")) return multi_line(true);
    if (starts("'''")) return multi_line(false);
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    fail("expected a string");
  }

  // Moves `pos` just past one value and recurses for nested arrays and inline tables. It looks for
  // the end only: commas are stepped over without checking where they stand.
  void value() {
    const char ch = peek();
    if (ch == '"' || ch == '\'') {
      (void)string_value();
    } else if (ch == '[') {
      ++pos;
      for (;;) {
        skip_space_comments_lines();
        if (eof()) fail("unterminated array");
        if (peek() == ']') break;
        if (peek() == ',') {
          ++pos;
          continue;
        }
        value();
      }
      ++pos;
    } else if (ch == '{') {
      ++pos;
      for (;;) {
        skip_space_comments_lines();
        if (eof()) fail("unterminated inline table");
        if (peek() == '}') break;
        if (peek() == ',') {
          ++pos;
          continue;
        }
        (void)key();
        if (peek() != '=') fail("expected \"=\" after the key");
        ++pos;
        skip_ws();
        value();
      }
      ++pos;
    } else {
      bare_value();
    }
  }

 private:
  std::string key_part() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    const std::size_t start = pos;
    while (!eof() && is_bare_char(peek())) ++pos;
    // An empty bare part, as in `a..b` or `= 1`, ends here. An empty quoted key is accepted, since
    // it takes one of the two returns above.
    if (pos == start) fail("expected a key");
    return std::string(s_.substr(start, pos - start));
  }

  std::string basic_string() {
    ++pos;
    std::string out;
    for (;;) {
      // This test also guards the unchecked `s_[pos++]` below, because `at_eol` is true at the end
      // of the text.
      if (at_eol()) fail("unterminated string");
      const char ch = s_[pos++];
      if (ch == '"') return out;
      if (ch == '\\') {
        escape(out);
      } else {
        out.push_back(ch);
      }
    }
  }

  std::string literal_string() {
    ++pos;
    const std::size_t start = pos;
    while (!at_eol() && peek() != '\'') ++pos;
    if (peek() != '\'') fail("unterminated string");
    // The post-increment steps over the closing quote while the length is still computed from the
    // old position.
    return std::string(s_.substr(start, pos++ - start));
  }

  std::string multi_line(bool basic) {
    const char quote = basic ? '"' : '\'';
    pos += 3;
    // A line break directly after the opening quotes is not part of the string. Later line breaks
    // are kept as they are written.
    if (peek() == '\n') {
      ++pos;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos += 2;
    }
    std::string out;
    for (;;) {
      if (eof()) fail("unterminated multi-line string");
      const char ch = peek();
      if (ch == quote) {
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        // Up to two quotes may stand right before the closing three. A run of 4 adds 4 - 3 = 1
        // quote to the text and consumes all 4; a run longer than 5 closes after 5 and leaves the
        // rest to the caller.
        if (run >= 3) {
          out.append(std::min<std::size_t>(run, 5) - 3, quote);
          pos += std::min<std::size_t>(run, 5);
          return out;
        }
        out.append(run, quote);
        pos += run;
      } else if (basic && ch == '\\') {
        ++pos;
        // Looks ahead without moving `pos`: blanks between the backslash and the line break are
        // allowed, but if no line break follows, `escape` must still see the character right after
        // the backslash.
        std::size_t after = pos;
        while (after < s_.size() && (s_[after] == ' ' || s_[after] == '\t')) ++after;
        if (after < s_.size() && (s_[after] == '\n' || s_[after] == '\r')) {
          // A backslash ending the line joins it to the next non-blank text.
          pos = after;
          while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos;
          }
        } else {
          escape(out);
        }
      } else {
        out.push_back(ch);
        ++pos;
      }
    }
  }

  // Expects `pos` just after the backslash and appends the decoded character to `out`. Shared by
  // single-line and multi-line basic strings.
  void escape(std::string& out) {
    if (eof()) fail("unterminated escape");
    const char ch = s_[pos++];
    switch (ch) {
      case 'b':
        out.push_back('\b');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 'e':
        out.push_back('\x1B');
        return;
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case 'u':
        text::append_utf8(out, hex(4));
        return;
      case 'U':
        text::append_utf8(out, hex(8));
        return;
      default:
        fail("invalid escape sequence");
    }
  }

  // Needs exactly `digits` hex digits. `00e9` runs through 0, 0, 14 to 14 * 16 + 9 = 233. Eight
  // digits fill the 32 bits of the result, so the sum cannot overflow.
  std::uint32_t hex(std::size_t digits) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char ch = peek();
      std::uint32_t nibble = 0;
      if (ch >= '0' && ch <= '9') {
        nibble = static_cast<std::uint32_t>(ch - '0');
      } else if (ch >= 'a' && ch <= 'f') {
        nibble = static_cast<std::uint32_t>(ch - 'a' + 10);
      } else if (ch >= 'A' && ch <= 'F') {
        nibble = static_cast<std::uint32_t>(ch - 'A' + 10);
      } else {
        fail("invalid unicode escape");
      }
      cp = cp * 16 + nibble;
      ++pos;
    }
    return cp;
  }

  // Numbers, booleans and date-times: up to the next delimiter. A date followed by a space and
  // a time ("1979-05-27 07:32:00") is one value.
  void bare_value() {
    const std::size_t start = pos;
    while (!eof()) {
      const char ch = peek();
      // The space belongs to the value only at offset 10, after a full date, and when two digits
      // and a colon follow. So `1979-05-27 # note` still ends at the space. The cheap offset test
      // comes first and keeps `is_date` from running on other spaces.
      if (ch == ' ' && pos - start == 10 && is_date(s_.substr(start, 10)) && is_digit(peek(1)) &&
          is_digit(peek(2)) && peek(3) == ':') {
        ++pos;
        continue;
      }
      if (ch == ' ' || ch == '\t' || ch == ',' || ch == ']' || ch == '}' || ch == '#' ||
          ch == '\r' || ch == '\n') {
        break;
      }
      ++pos;
    }
    if (pos == start) fail("expected a value");
  }

  static bool is_date(std::string_view t) {
    return t.size() == 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
           t[4] == '-' && is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) &&
           is_digit(t[9]);
  }

  std::string_view s_;
};

// Tells the kind from the raw text by its first characters; it does not validate. The order of the
// tests matters, since later ones rely on earlier ones having taken their cases.
ValueKind classify(std::string_view t) {
  const char ch = t.empty() ? '\0' : t.front();
  if (ch == '"' || ch == '\'') return ValueKind::String;
  if (ch == '[') return ValueKind::Array;
  if (ch == '{') return ValueKind::InlineTable;
  if (t == "true" || t == "false") return ValueKind::Boolean;
  // A time has its colon at index 2, as in `07:32:00`; a date has its dash at index 4. The four
  // characters before the dash must be digits because `1.5e-3` also has a dash there and is a
  // float.
  if ((t.size() > 2 && t[2] == ':') ||
      (t.size() > 4 && t[4] == '-' && std::all_of(t.begin(), t.begin() + 4, is_digit))) {
    return ValueKind::Datetime;
  }
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Must come before the search for `e` and `E`, which are digits in hexadecimal: `0xBEEF` would
  // otherwise become a float.
  if (digits.starts_with("0x") || digits.starts_with("0o") || digits.starts_with("0b")) {
    return ValueKind::Integer;
  }
  if (digits.find_first_of(".eE") != std::string_view::npos || digits == "inf" || digits == "nan") {
    return ValueKind::Float;
  }
  return ValueKind::Integer;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Chooses the ending for lines that edits add. A tie, or a text without line breaks, gives "\n".
std::string dominant_line_ending(std::string_view text) {
  std::size_t crlf = 0;
  std::size_t lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i > 0 && text[i - 1] == '\r') {
      ++crlf;
    } else {
      ++lf;
    }
  }
  return crlf > lf ? "\r\n" : "\n";
}

bool is_comment_line(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

// The size test must come first: `std::equal` reads as many elements of `path` as `prefix` has. An
// empty prefix matches any path.
bool has_prefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A path is not below itself, which lets callers treat a table and its contents separately.
bool strictly_below(const Path& path, const Path& prefix) {
  return path.size() > prefix.size() && has_prefix(path, prefix);
}

Path joined(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::string ParseError::message() const {
  return "line " + std::to_string(line) + ": " + reason;
}

std::string EditError::message() const {
  // The default serves `NodeKind::Value`, whose case leaves it as it is.
  std::string_view what = "a value";
  switch (found) {
    case NodeKind::Missing:
      what = "missing";
      break;
    case NodeKind::Table:
      what = "a table";
      break;
    case NodeKind::ImplicitTable:
      what = "a table made by its sub-tables";
      break;
    case NodeKind::ArrayOfTables:
      what = "an array of tables";
      break;
    case NodeKind::InlineTable:
      what = "an inline table";
      break;
    case NodeKind::DottedKeys:
      what = "a table made by dotted keys";
      break;
    case NodeKind::Value:
      break;
    case NodeKind::Nested:
      what = "inside another value";
      break;
  }
  return "cannot edit `" + toml_dotted_key(path) + "` in place: it is " + std::string(what);
}

std::expected<Path, ParseError> parse_path(std::string_view dotted) {
  // Blank input means the root table, whose path is empty. `Scanner::key` would reject it for
  // lacking a key part.
  if (dotted.find_first_not_of(" \t") == std::string_view::npos) return Path{};
  Scanner scanner(dotted);
  try {
    Path path = scanner.key();
    if (!scanner.eof()) scanner.fail("unexpected text after the key");
    return path;
  } catch (const ScanError& error) {
    return std::unexpected(ParseError{1, error.reason});
  }
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  // Runs before the scan, so an error it finds is returned first and the scanner is not started.
  if (auto error = detail::reader_error(text)) return std::unexpected(std::move(*error));

  Document doc;
  doc.eol_ = dominant_line_ending(text);
  Scanner sc(text);
  // Paths of the arrays of tables seen so far, needed to recognise later headers that lie inside
  // one of their elements.
  std::vector<Path> arrays;
  try {
    if (sc.starts("\xEF\xBB\xBF")) {
      sc.pos = 3;
      // The byte order mark gets an entry of its own. It is written back first, and it stays in
      // the root section when comments after it move to a header.
      doc.sections_.back().body.push_back(Entry{EntryType::Trivia, std::string(text.substr(0, 3))});
    }
    // Each round consumes a whole entry, its line ending included, and stores the exact text from
    // `start`. Together the entries cover the input without gaps, so `render` on an unedited
    // document returns the same bytes.
    while (!sc.eof()) {
      const std::size_t start = sc.pos;
      sc.skip_ws();
      const char ch = sc.peek();
      if (sc.at_eol() || ch == '#') {
        sc.skip_comment();
        sc.end_line();
        doc.sections_.back().body.push_back(
            Entry{EntryType::Trivia, std::string(text.substr(start, sc.pos - start))});
      } else if (ch == '[') {
        const bool array = sc.peek(1) == '[';
        sc.pos += array ? 2 : 1;
        Path path = sc.key();
        if (!sc.starts(array ? "]]" : "]")) sc.fail("expected the end of the table header");
        sc.pos += array ? 2 : 1;
        sc.skip_ws();
        sc.skip_comment();
        sc.end_line();

        Section next;
        next.array = array;
        next.path = path;
        // After `[[a]]`, the header `[a.b]` belongs to an element of `a`, so it is marked nested
        // and lookups skip it. A second `[[a]]` is not strictly below `a` and stays unmarked.
        next.nested = std::any_of(arrays.begin(), arrays.end(),
                                  [&](const Path& a) { return strictly_below(path, a); });
        if (array && !next.nested &&
            std::find(arrays.begin(), arrays.end(), path) == arrays.end()) {
          arrays.push_back(path);
        }
        next.header = Entry{EntryType::Header, std::string(text.substr(start, sc.pos - start)),
                            std::move(path)};
        // Comment lines directly above a header move from the previous section into the new
        // section's `lead`, so they disappear together with the table. A blank line stops the
        // walk: in "x = 1", blank, "# about b", "[b]" only the comment moves.
        auto& body = doc.sections_.back().body;
        auto attached = body.end();
        while (attached != body.begin() && std::prev(attached)->type == EntryType::Trivia &&
               is_comment_line(std::prev(attached)->text)) {
          --attached;
        }
        next.lead.assign(std::make_move_iterator(attached), std::make_move_iterator(body.end()));
        // Runs after the moves above, which leave emptied entries at the end of `body`.
        body.erase(attached, body.end());
        doc.sections_.push_back(std::move(next));
      } else {
        Path key = sc.key();
        if (sc.peek() != '=') sc.fail("expected \"=\" after the key");
        ++sc.pos;
        sc.skip_ws();
        // The value's bounds are stored relative to the entry text, indentation included. For `  a
        // = 1 # x` they are 6 and 7, so the value can be replaced while the comment stays.
        const std::size_t value_begin = sc.pos;
        sc.value();
        const std::size_t value_end = sc.pos;
        sc.skip_ws();
        sc.skip_comment();
        sc.end_line();
        doc.sections_.back().body.push_back(
            Entry{EntryType::KeyValue, std::string(text.substr(start, sc.pos - start)),
                  std::move(key), value_begin - start, value_end - start,
                  classify(text.substr(value_begin, value_end - value_begin))});
      }
    }
  } catch (const ScanError& error) {
    return std::unexpected(ParseError{line_of(text, error.offset), error.reason});
  }
  return doc;
}

std::string Document::render() const {
  std::string out;
  for (const auto& section : sections_) {
    for (const auto& entry : section.lead) out += entry.text;
    if (section.header) out += section.header->text;
    for (const auto& entry : section.body) out += entry.text;
  }
  return out;
}

const Document::Section* Document::find_table(const Path& table) const {
  if (table.empty()) return &sections_.front();
  for (const auto& section : sections_) {
    // Arrays of tables and sections inside them are left out, because one path can then stand for
    // several elements.
    if (section.header && !section.array && !section.nested && section.path == table) {
      return &section;
    }
  }
  return nullptr;
}

Document::Section* Document::find_table(const Path& table) {
  return const_cast<Section*>(std::as_const(*this).find_table(table));
}

// Classifies a path by precedence: arrays of tables first, then a written `[table]` header, then
// the items. The implicit and dotted results come last, since a later section may still hold an
// exact match.
NodeKind Document::kind(const Path& path) const {
  if (path.empty()) return NodeKind::Table;
  for (const auto& section : sections_) {
    if (!section.array || section.nested) continue;
    if (section.path == path) return NodeKind::ArrayOfTables;
    if (strictly_below(path, section.path)) return NodeKind::Nested;
  }
  if (find_table(path) != nullptr) return NodeKind::Table;
  bool dotted = false;
  bool implicit = false;
  for (const auto& section : sections_) {
    if (section.nested) continue;
    // Headers of arrays count here too: `[[a.b]]` makes `a` an implicit table, although the items
    // of the array are skipped below.
    if (section.header && strictly_below(section.path, path)) implicit = true;
    if (section.array) continue;
    for (const auto& entry : section.body) {
      if (entry.type != EntryType::KeyValue) continue;
      const Path full = joined(section.path, entry.key);
      if (full == path) {
        return entry.value_kind == ValueKind::InlineTable ? NodeKind::InlineTable : NodeKind::Value;
      }
      // The path leads into a value, such as `a.b` when `a = {b = 1}` is written.
      if (strictly_below(path, full)) return NodeKind::Nested;
      // The size test makes sure that the dots in the key, not those in the header, form the
      // table. With `[x.y]` and `k = 1`, the path `x` has 1 part against 2 in the header, so it is
      // implicit and not dotted.
      if (strictly_below(full, path) && path.size() > section.path.size()) dotted = true;
    }
  }
  if (dotted) return NodeKind::DottedKeys;
  if (implicit) return NodeKind::ImplicitTable;
  return NodeKind::Missing;
}

std::optional<Item> Document::get(const Path& path) const {
  for (const auto& section : sections_) {
    if (section.nested || section.array) continue;
    for (const auto& entry : section.body) {
      if (entry.type == EntryType::KeyValue && joined(section.path, entry.key) == path) {
        // Hands out the raw source text: a string still has its quotes and escapes, which
        // `get_string` decodes.
        return Item{entry.value_kind,
                    entry.text.substr(entry.value_begin, entry.value_end - entry.value_begin)};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Document::get_string(const Path& path) const {
  auto item = get(path);
  if (!item || item->kind != ValueKind::String) return std::nullopt;
  Scanner scanner(item->text);
  try {
    return scanner.string_value();
  } catch (const ScanError&) {
    return std::nullopt;
  }
}

// Collects the next key part below `table` from headers and items, each name once and in order of
// first appearance. `[a.b.c]` adds `b` for table `a`. The kinds are filled in afterwards, by
// `kind` on the full path.
std::vector<Child> Document::children(const Path& table) const {
  std::vector<Child> out;
  auto add = [&](const std::string& key) {
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const Child& c) { return c.key == key; });
    if (!seen) out.push_back(Child{key, NodeKind::Missing});
  };
  for (const auto& section : sections_) {
    if (section.nested) continue;
    if (section.header && strictly_below(section.path, table)) add(section.path[table.size()]);
    if (section.array) continue;
    for (const auto& entry : section.body) {
      if (entry.type != EntryType::KeyValue) continue;
      const Path full = joined(section.path, entry.key);
      if (strictly_below(full, table)) add(full[table.size()]);
    }
  }
  for (auto& child : out) {
    Path path = table;
    path.push_back(child.key);
    child.kind = kind(path);
  }
  return out;
}

std::vector<std::string> Document::sub_tables(const Path& table) const {
  std::vector<std::string> out;
  for (auto& child : children(table)) {
    if (child.kind == NodeKind::Table || child.kind == NodeKind::ImplicitTable) {
      out.push_back(std::move(child.key));
    }
  }
  return out;
}

// Looks at the last entry that `render` would write. A section with an empty body but a header or
// lead ends in that text, so the answer is false.
bool Document::ends_with_blank_line() const {
  for (auto section = sections_.rbegin(); section != sections_.rend(); ++section) {
    if (!section->body.empty()) {
      const auto& last = section->body.back();
      return last.type == EntryType::Trivia &&
             text::is_ascii_blank(last.text, text::kSpaceTabCrLf) && last.text.ends_with('\n');
    }
    if (section->header || !section->lead.empty()) return false;
  }
  return false;
}

// Entries within a section are written as lead, header, body, so the last one is sought in
// reverse. Sections without entries are passed over, and an empty document stays empty.
void Document::terminate_last_line() {
  for (auto section = sections_.rbegin(); section != sections_.rend(); ++section) {
    Entry* last = nullptr;
    if (!section->body.empty()) {
      last = &section->body.back();
    } else if (section->header) {
      last = &*section->header;
    } else if (!section->lead.empty()) {
      last = &section->lead.back();
    }
    if (last == nullptr) continue;
    if (!last->text.ends_with('\n')) last->text += eol_;
    return;
  }
}

Document::Section& Document::append_table(const Path& table) {
  const bool empty = render().empty();
  if (!empty) {
    // The line must be closed before the check for a blank line, which counts only a line that
    // ends in "\n". Otherwise the new header could also run into the last line.
    terminate_last_line();
    if (!ends_with_blank_line()) sections_.back().body.push_back(Entry{EntryType::Trivia, eol_});
  }
  Section section;
  section.path = table;
  section.header = Entry{EntryType::Header, "[" + toml_dotted_key(table) + "]" + eol_, table};
  sections_.push_back(std::move(section));
  // The reference holds until `sections_` changes again, so callers use it at once.
  return sections_.back();
}

// Adds the item after the last one and copies its indentation. Without items it goes directly
// under the header, or, in the root, after the leading comments. The caller must have checked that
// the key is free.
void Document::insert_item(Section& section, std::string_view key, const Value& value) {
  auto& body = section.body;
  const auto last_item = std::find_if(body.rbegin(), body.rend(),
                                      [](const Entry& e) { return e.type == EntryType::KeyValue; });
  std::size_t at = 0;
  std::string indent;
  const bool root_without_items = !section.header && last_item == body.rend();
  if (last_item != body.rend()) {
    // The distance to `rend` is the index just past the item: with 3 entries and the last item at
    // index 1, it is 3 - 1 = 2.
    at = static_cast<std::size_t>(body.rend() - last_item);
    indent = last_item->text.substr(0, last_item->text.find_first_not_of(" \t"));
  } else if (root_without_items) {
    at = body.size();
  }
  // Only the end of the document can lack a line ending, so other positions need no such step. It
  // must run before the insertion, or the new entry would be the one examined.
  if (&section == &sections_.back() && at == body.size()) terminate_last_line();

  Entry entry{EntryType::KeyValue, indent + toml_key(key) + " = ", Path{std::string(key)}};
  entry.value_begin = entry.text.size();
  entry.text += value.text();
  entry.value_end = entry.text.size();
  entry.text += eol_;
  entry.value_kind = value.kind();
  body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  // A blank line separates the first root item from the table that follows.
  if (root_without_items && sections_.size() > 1) {
    body.insert(body.begin() + static_cast<std::ptrdiff_t>(at) + 1, Entry{EntryType::Trivia, eol_});
  }
}

std::expected<void, EditError> Document::set(const Path& table, std::string_view key,
                                             const Value& value) {
  const NodeKind table_kind = kind(table);
  if (table_kind != NodeKind::Missing && table_kind != NodeKind::ImplicitTable &&
      table_kind != NodeKind::Table) {
    return std::unexpected(EditError{table, table_kind});
  }

  Path path = table;
  path.emplace_back(key);
  const NodeKind item_kind = kind(path);
  if (table_kind != NodeKind::Table) {
    // An implicit table has sub-tables only: a key naming one of them cannot become an item.
    if (item_kind != NodeKind::Missing)
      return std::unexpected(EditError{std::move(path), item_kind});
    insert_item(append_table(table), key, value);
    return {};
  }
  // Safe to dereference, as `kind` gives `Table` only for the empty path or when `find_table`
  // succeeds.
  Section& section = *find_table(table);
  if (item_kind == NodeKind::Missing) {
    insert_item(section, key, value);
    return {};
  }
  if (item_kind == NodeKind::Value || item_kind == NodeKind::InlineTable) {
    for (auto& entry : section.body) {
      if (entry.type != EntryType::KeyValue || entry.key != Path{std::string(key)}) continue;
      // Replaces just the value, so indentation, key spelling and a trailing comment survive.
      // `value_end` and the kind must follow, because later reads and edits cut the text by them.
      entry.text.replace(entry.value_begin, entry.value_end - entry.value_begin, value.text());
      entry.value_end = entry.value_begin + value.text().size();
      entry.value_kind = value.kind();
      return {};
    }
  }
  return std::unexpected(EditError{std::move(path), item_kind});
}

bool Document::remove(const Path& table, std::string_view key) {
  if (kind(table) != NodeKind::Table) return false;
  auto& body = find_table(table)->body;
  const auto found = std::find_if(body.begin(), body.end(), [&](const Entry& e) {
    return e.type == EntryType::KeyValue && e.key == Path{std::string(key)};
  });
  if (found == body.end()) return false;
  body.erase(found);
  return true;
}

std::expected<void, EditError> Document::ensure_table(const Path& table) {
  const NodeKind table_kind = kind(table);
  // An implicit table already exists for readers, so no header is added for it.
  if (table_kind == NodeKind::Table || table_kind == NodeKind::ImplicitTable) return {};
  if (table_kind != NodeKind::Missing) return std::unexpected(EditError{table, table_kind});
  append_table(table);
  return {};
}

void Document::erase_sub_tables(const Path& table) {
  auto below = [&](const Section& s) { return s.header && strictly_below(s.path, table); };
  // Decided before the erasure, since afterwards `back` is a different section. Blank lines at the
  // end are trimmed only when they had separated an erased table. The root has no header and so is
  // never erased, even for an empty path.
  const bool last_goes = below(sections_.back());
  std::erase_if(sections_, below);
  if (last_goes) trim_trailing_blank_lines();
}

void Document::trim_trailing_blank_lines() {
  auto& body = sections_.back().body;
  while (!body.empty() && body.back().type == EntryType::Trivia &&
         text::is_ascii_blank(body.back().text, text::kSpaceTabCrLf)) {
    body.pop_back();
  }
}

std::expected<void, EditError> Document::replace_table(
    const Path& table, std::span<const std::pair<std::string, Value>> items) {
  const NodeKind table_kind = kind(table);
  Section* section = nullptr;
  switch (table_kind) {
    case NodeKind::Table: {
      erase_sub_tables(table);
      // Looked up after the sub-tables are gone, because erasing moves the sections in the vector.
      section = find_table(table);
      auto& body = section->body;
      const auto last_item = std::find_if(
          body.rbegin(), body.rend(), [](const Entry& e) { return e.type == EntryType::KeyValue; });
      // Clears from the top through the last item, comments between items included; comments and
      // blank lines after it remain. Without items, `base()` equals `begin()` and nothing is
      // erased.
      body.erase(body.begin(), last_item.base());
      break;
    }
    case NodeKind::ImplicitTable:
      erase_sub_tables(table);
      section = &append_table(table);
      break;
    case NodeKind::Missing:
      section = &append_table(table);
      break;
    case NodeKind::Value:
    case NodeKind::InlineTable: {
      // The path has at least one part here, as the empty path has the kind `Table`. The old value
      // can be removed only from the root or a table with its own header; otherwise the document
      // stays unchanged and the error is returned.
      const Path parent(table.begin(), table.end() - 1);
      if (kind(parent) != NodeKind::Table || !remove(parent, table.back())) {
        return std::unexpected(EditError{table, table_kind});
      }
      section = &append_table(table);
      break;
    }
    default:
      return std::unexpected(EditError{table, table_kind});
  }
  for (const auto& [key, value] : items) insert_item(*section, key, value);
  return {};
}

// Removes the section with its header, items and lead comments, but not its sub-tables: after
// removing `[a]`, a remaining `[a.b]` makes `a` an implicit table. The root cannot be removed.
bool Document::remove_table(const Path& table) {
  if (table.empty()) return false;
  const Section* section = find_table(table);
  if (section == nullptr) return false;
  // Compared before the erasure, which invalidates `section`.
  const bool was_last = section == &sections_.back();
  sections_.erase(sections_.begin() + (section - sections_.data()));
  if (was_last) trim_trailing_blank_lines();
  return true;
}

}  // namespace qb::toml
