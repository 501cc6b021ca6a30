#pragma once

// A lossless TOML document for editing files that people also edit by hand (an agent's
// config.toml): every part that an edit does not touch renders back byte for byte.
//
// Model. The text is cut into entries that, concatenated, give the text again:
//   - trivia: one blank or comment-only line, with its line ending;
//   - a key/value item: indentation, key as written (bare, quoted or dotted), the spacing around
//     "=", the value (which may span lines: multi-line strings, arrays), then spacing, an optional
//     comment and the line ending (absent on a last line without one);
//   - a header line: `[a."b.c"]` or `[[items]]`, with its comment and line ending.
// Entries are grouped into sections: the root section (the items before the first header), then
// one section per header. The run of comment lines directly above a header (no blank line in
// between) belongs to that header's section and goes with the table when it is removed. Nothing is
// normalised: CRLF and LF, tabs, comments and a missing final line ending are kept as read.
//
// Paths. A path is a list of decoded keys: `a."b.c".d` is {"a", "b.c", "d"}; the root table is
// the empty path. Items inside an array of tables (`[[items]]` and its sub-tables) and inside
// values (inline tables, arrays) are not addressable: `kind` reports them as `Nested`.
//
// Edits. A changed item keeps its key text, the spacing around "=" and its comment; only the
// value text changes. New items are written as `key = value` with the indentation of the table's
// last item and the document's dominant line ending, after the table's last item. A missing
// table is created at the end of the document with a blank line before its header. Edits only
// go through standard tables (a header of their own, or the root): tables made by dotted keys
// or written as inline tables are refused with an `EditError` naming what was found, so the
// caller can report it in its own words.
//
// Parsing accepts valid TOML only: the text is checked with the TOML reader first and then cut
// into entries; errors carry the 1-based line.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/toml/value.h"

namespace qb::toml {

using Path = std::vector<std::string>;

// What a path names in the document.
enum class NodeKind {
  Missing,
  Table,          // a standard table with its own header (or the root)
  ImplicitTable,  // a standard table that exists only through sub-table headers ([a.b] makes a)
  ArrayOfTables,  // [[path]]
  InlineTable,    // path = { ... }
  DottedKeys,     // a table made by dotted keys (path.x = 1, or x.y = 1 inside [path's parent])
  Value,          // any other value
  Nested,         // inside a value or inside an array of tables; not addressable here
};

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string reason;
  // "line <n>: <reason>"
  std::string message() const;
  std::string chained() const { return message(); }
};
static_assert(errors::Error<ParseError>);

struct EditError {
  Path path;       // the path that could not be edited
  NodeKind found;  // what the document holds there

  // "cannot edit `<dotted path>` in place: it is <what was found>", e.g. "... it is an inline
  // table"; callers usually word the refusal themselves from `path` and `found`.
  std::string message() const;
  std::string chained() const { return message(); }
};
static_assert(errors::Error<EditError>);

// A direct child of a table.
struct Child {
  std::string key;
  NodeKind kind;
};

// A value as written in the document.
struct Item {
  ValueKind kind;
  std::string text;  // the raw value text, quotes and all
};

// Parses `path` written as a TOML dotted key (`a."b.c".d`); an empty text is the root.
std::expected<Path, ParseError> parse_path(std::string_view dotted);

class Document {
 public:
  // An empty document.
  Document() = default;

  static std::expected<Document, ParseError> parse(std::string_view text);

  // The document as text; identical to the parsed text when nothing was changed.
  std::string render() const;

  // "\r\n" when more lines end in CRLF than in LF alone, else "\n".
  const std::string& line_ending() const { return eol_; }

  NodeKind kind(const Path& path) const;
  // The value item at `path` when it is a key/value item in a standard table.
  std::optional<Item> get(const Path& path) const;
  // The decoded string at `path` when that item is a string.
  std::optional<std::string> get_string(const Path& path) const;
  // Direct children of `table` (tables and items) in the order of their first appearance.
  std::vector<Child> children(const Path& table) const;
  // Names of the direct sub-tables of `table` that are standard tables ([table.name]).
  std::vector<std::string> sub_tables(const Path& table) const;

  // Sets `key` in the standard table `table`: an existing item keeps its place and gets the new
  // value; a new item goes after the table's last item; a missing table is created. Fails when
  // `table` is not a standard table or `key` names a table.
  std::expected<void, EditError> set(const Path& table, std::string_view key, const Value& value);
  // Removes the item `key` of the standard table `table` (its whole line(s), comment included).
  // Returns whether an item was removed; comments above it stay.
  bool remove(const Path& table, std::string_view key);

  // Makes sure `table` is a standard table, adding an empty header at the end when missing.
  std::expected<void, EditError> ensure_table(const Path& table);
  // Gives `table` exactly `items`: an existing table keeps its header and place and loses its
  // items, its comments between items and its sub-tables; a value or inline table of that name
  // in the parent table is removed; otherwise the table is created at the end.
  std::expected<void, EditError> replace_table(
      const Path& table, std::span<const std::pair<std::string, Value>> items);
  // Removes the standard table `table`: its header, the comments attached above it and its
  // items. Sub-tables ([table.x]) stay and keep defining `table` implicitly. Returns whether a
  // header was removed.
  bool remove_table(const Path& table);

 private:
  enum class EntryType { Trivia, KeyValue, Header };
  struct Entry {
    EntryType type = EntryType::Trivia;
    std::string text{};
    Path key{};  // key/value: the (dotted) key; header: the table path
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    ValueKind value_kind = ValueKind::String;
  };
  struct Section {
    std::vector<Entry> lead;      // comment lines attached above the header
    std::optional<Entry> header;  // none for the root section
    bool array = false;           // [[...]]
    bool nested = false;          // below an array of tables
    Path path;
    std::vector<Entry> body;
  };

  const Section* find_table(const Path& table) const;
  Section* find_table(const Path& table);
  Section& append_table(const Path& table);
  void insert_item(Section& section, std::string_view key, const Value& value);
  void terminate_last_line();
  bool ends_with_blank_line() const;
  void erase_sub_tables(const Path& table);
  void trim_trailing_blank_lines();

  std::vector<Section> sections_{Section{}};
  std::string eol_ = "\n";
};

// Checks `text` with the TOML reader: success, or "line <n>: <reader's message>".
std::expected<void, std::string> validate(std::string_view text);

}  // namespace qb::toml
