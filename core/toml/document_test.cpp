/*
 * Exercises the format-preserving TOML document from the outside: parse a text, query or edit it
 * by path, then compare the rendered bytes. One large hand-edited configuration feeds the
 * round-trip, lookup and install tests, in LF form and, where line endings matter, converted to
 * CRLF. Edits are table-driven as input, action and exact expected text, and each result is
 * validated and parsed again. Refused edits run against one shared document, whose text must be
 * unchanged at the end.
 */
#include "core/toml/document.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <functional>
#include <string>
#include <vector>

namespace {

using qb::toml::Document;
using qb::toml::NodeKind;
using qb::toml::Path;
using qb::toml::Value;
using qb::toml::ValueKind;

// A hand-edited agent configuration: comments in every place, quoted and dotted keys, inline
// tables, arrays of tables with a sub-table, multi-line strings holding [ = #, unicode.
const std::string kConfig = R"(# Codex configuration
# (edited by hand)

model = "gpt-5"   # default model
model_reasoning_effort = "high"
approval_policy = 'on-request'
sandbox_workspace_write.network_access = true
notify = ["notify-send", "Codex"]
"key with space" = 2
a."b.c".d = 1
instructions = """
Use [brackets] = fine # not a comment
  and "quotes" \
  joined"""
literal = '''C:\path\[x] = y # z'''
block = '''
[not.a.table]
key = 'value' # text
'''
greeting = "h\u00e9llo ✓"
when = 1979-05-27 07:32:00Z

# Profiles
[profiles.fast]
model = "gpt-5-mini"   # cheaper
tools = { web_search = true, view_image = false }

[mcp_servers.docs]
command = "npx"
args = [
  "-y",   # yes
  "docs-mcp", # package
]
env = { "API_URL" = "https://example.test" }

# Search server
[ mcp_servers . "search" ]  # spaced header
url = "http://localhost:3000"
	# tab-indented comment

[[skills]]
name = "one"

[[skills]]
name = "two"
[skills.meta]
x = 1

[shell_environment_policy]
inherit = "core"
# end of file
)";

// Expects text with bare LF endings: a `\r` goes in front of each `\n` without looking at what
// precedes it, so CRLF input would come out as `\r\r\n`.
std::string crlf(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// A failed parse is recorded as a test failure and an empty document is returned, so the caller
// carries on without dereferencing a missing value.
Document parsed(std::string_view text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Document{};
}

// Byte-for-byte rendering is the base for the edit tests: only if untouched text survives exactly
// can a difference after an edit be put down to that edit.
TEST(TomlDocument, RendersEveryInputByteForByte) {
  // The BOM literal is split because `\xBF` followed directly by `a` would be read as one longer
  // hex escape. In `"""a"""""` the last three quotes close the string and the two before them are
  // content, so the value is `a""`; the `'''` line does the same. The last entry drops one
  // character, the final line ending.
  const std::vector<std::string> inputs = {
      "",
      "\n\n",
      "   ",
      "a = 1",
      "# only a comment",
      "\xEF\xBB\xBF"
      "a = 1\n",
      "[t]",
      "a = 1\r\nb = [\r\n  1,\r\n]\r\n",
      "x = 1\n[t]\r\ny = 2",
      "a=1#c\nb=\"x\"#d\n[ t ]#e\n[[ u ]]\n",
      "t = 1979-05-27T07:32:00-08:00 # c\nlt = 07:32:00\nd = 1979-05-27\nf = -1_000.5e+3\n",
      "n = [ [1, 2], [\"a\", {x = 1}] , ]\nh = 0xDEAD_beef\ni = -inf\n",
      R"(e = ''
e2 = ""
m = """"""
q = """a"""""
r = '''b''''' 
)",
      kConfig,
      crlf(kConfig),
      kConfig.substr(0, kConfig.size() - 1),
  };
  for (const auto& text : inputs) {
    auto doc = Document::parse(text);
    // The streamed message is evaluated only on failure, which is the only case where `error()`
    // may be read.
    ASSERT_TRUE(doc.has_value()) << text << "\n" << doc.error().message();
    EXPECT_EQ(doc->render(), text);
  }
  EXPECT_EQ(parsed(kConfig).line_ending(), "\n");
  EXPECT_EQ(parsed(crlf(kConfig)).line_ending(), "\r\n");
}

TEST(TomlDocument, KindsOfPaths) {
  const auto doc = parsed(kConfig);
  // `a."b.c".d` has three segments, so {"a", "b"} is missing although the text contains `b.c`.
  // `profiles` has no header of its own and exists only through `[profiles.fast]`. A path below an
  // array value is `Nested` even when nothing there could match it, as with `args`, `x`. `not` is
  // missing because `[not.a.table]` is text inside a multi-line string.
  const std::vector<std::pair<Path, NodeKind>> cases = {
      {{}, NodeKind::Table},
      {{"model"}, NodeKind::Value},
      {{"key with space"}, NodeKind::Value},
      {{"sandbox_workspace_write"}, NodeKind::DottedKeys},
      {{"sandbox_workspace_write", "network_access"}, NodeKind::Value},
      {{"a"}, NodeKind::DottedKeys},
      {{"a", "b.c"}, NodeKind::DottedKeys},
      {{"a", "b.c", "d"}, NodeKind::Value},
      {{"a", "b"}, NodeKind::Missing},
      {{"profiles"}, NodeKind::ImplicitTable},
      {{"profiles", "fast"}, NodeKind::Table},
      {{"profiles", "fast", "tools"}, NodeKind::InlineTable},
      {{"profiles", "fast", "tools", "web_search"}, NodeKind::Nested},
      {{"mcp_servers", "search"}, NodeKind::Table},
      {{"mcp_servers", "docs", "args", "x"}, NodeKind::Nested},
      {{"skills"}, NodeKind::ArrayOfTables},
      {{"skills", "meta"}, NodeKind::Nested},
      {{"not"}, NodeKind::Missing},
      {{"shell_environment_policy"}, NodeKind::Table},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(doc.kind(path), kind) << qb::toml::toml_dotted_key(path);
  }
}

TEST(TomlDocument, ValuesAndDecodedStrings) {
  // Uses the CRLF form so that decoded multi-line strings show whether their line endings are
  // kept.
  const auto doc = parsed(crlf(kConfig));
  const std::vector<std::tuple<Path, ValueKind, std::string>> items = {
      {{"model"}, ValueKind::String, R"("gpt-5")"},
      {{"a", "b.c", "d"}, ValueKind::Integer, "1"},
      {{"when"}, ValueKind::Datetime, "1979-05-27 07:32:00Z"},
      {{"sandbox_workspace_write", "network_access"}, ValueKind::Boolean, "true"},
      {{"notify"}, ValueKind::Array, R"(["notify-send", "Codex"])"},
      {{"profiles", "fast", "tools"},
       ValueKind::InlineTable,
       "{ web_search = true, view_image = false }"},
      {{"mcp_servers", "search", "url"}, ValueKind::String, R"("http://localhost:3000")"},
  };
  for (const auto& [path, kind, text] : items) {
    const auto item = doc.get(path);
    ASSERT_TRUE(item.has_value()) << text;
    EXPECT_EQ(item->kind, kind) << text;
    EXPECT_EQ(item->text, text);
  }
  // An item inside `[[skills]]` has no single address, as the name occurs once per element, and a
  // path that names a table holds no value text.
  EXPECT_FALSE(doc.get({"skills", "name"}).has_value());
  EXPECT_FALSE(doc.get({"profiles", "fast"}).has_value());

  // The line break right after the opening quotes is dropped. The backslash at the end of the
  // second line swallows that break and the next line's indentation, giving `"quotes" joined`,
  // while the first inner break stays as CRLF.
  EXPECT_EQ(doc.get_string({"instructions"}),
            "Use [brackets] = fine # not a comment\r\n  and \"quotes\" joined");
  EXPECT_EQ(doc.get_string({"literal"}), R"(C:\path\[x] = y # z)");
  EXPECT_EQ(doc.get_string({"block"}), "[not.a.table]\r\nkey = 'value' # text\r\n");
  EXPECT_EQ(doc.get_string({"greeting"}), "héllo ✓");
  EXPECT_EQ(doc.get_string({"approval_policy"}), "on-request");
  // The item exists but holds the integer 2, and a non-string yields no value instead of its text.
  EXPECT_EQ(doc.get_string({"key with space"}), std::nullopt);
}

TEST(TomlDocument, ChildrenAndSubTables) {
  const auto doc = parsed(kConfig);
  EXPECT_EQ(doc.sub_tables({"mcp_servers"}), (std::vector<std::string>{"docs", "search"}));
  // Implicit tables count as sub-tables; the `skills` array and the tables made by dotted keys,
  // such as `a`, do not. The order is that of first appearance, not alphabetical.
  EXPECT_EQ(doc.sub_tables({}),
            (std::vector<std::string>{"profiles", "mcp_servers", "shell_environment_policy"}));
  const auto children = doc.children({"profiles", "fast"});
  // The size must hold before the elements are indexed, so this one stops the test on failure.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].key, "model");
  EXPECT_EQ(children[1].kind, NodeKind::InlineTable);
  const auto root = doc.children({});
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.front().key, "model");
  EXPECT_EQ(root.back().key, "shell_environment_policy");
}

// One edit and its exact outcome. An ASSERT inside `edit` leaves only that lambda, so the
// comparisons after it still run and show the resulting text.
struct EditCase {
  std::string name;
  std::string input;
  std::function<void(Document&)> edit;
  std::string expected;
};

TEST(TomlDocument, EditsChangeOnlyWhatTheyTouch) {
  // Captured by reference in the replace cases below, so it has to outlive the loop that runs
  // them.
  const std::vector<std::pair<std::string, Value>> url = {{"url", Value::string("http://u")}};
  const std::vector<EditCase> cases = {
      {"replace keeps key text, spacing and comment", "\"a\"  =   1   # c\nb = 2\n",
       [](Document& d) { ASSERT_TRUE(d.set({}, "a", Value::integer(22))); },
       "\"a\"  =   22   # c\nb = 2\n"},
      {"replace a multi-line value", "args = [\n  1, # one\n]  # c\nz = 1\n",
       [](Document& d) {
         const std::vector<std::string> args = {"x"};
         ASSERT_TRUE(d.set({}, "args", Value::string_array(args)));
       },
       "args = [\"x\"]  # c\nz = 1\n"},
      {"new item after the table's last item, same indentation",
       "[t]\n  a = 1\n# about u\n\n[u]\nb = 2\n",
       [](Document& d) { ASSERT_TRUE(d.set({"t"}, "new key", Value::string("v"))); },
       "[t]\n  a = 1\n  \"new key\" = \"v\"\n# about u\n\n[u]\nb = 2\n"},
      {"new item in an empty table goes under its header", "[t] # c\n\n[u]\n",
       [](Document& d) { ASSERT_TRUE(d.set({"t"}, "k", Value::boolean(true))); },
       "[t] # c\nk = true\n\n[u]\n"},
      {"item under a last header that has no line ending", "[t]",
       [](Document& d) { ASSERT_TRUE(d.set({"t"}, "k", Value::integer(1))); }, "[t]\nk = 1\n"},
      {"new root item after the root items", "a = 1 # c\n\n[t]\n",
       [](Document& d) { ASSERT_TRUE(d.set({}, "b", Value::boolean(true))); },
       "a = 1 # c\nb = true\n\n[t]\n"},
      {"new root item when the root has none", "# top\n\n# about t\n[t]\nx = 1\n",
       [](Document& d) { ASSERT_TRUE(d.set({}, "b", Value::boolean(true))); },
       "# top\n\nb = true\n\n# about t\n[t]\nx = 1\n"},
      {"missing table at the end: CRLF kept, final line ended", "a = 1\r\nb = 2",
       [](Document& d) {
         // The one finished line ends in CRLF, which makes CRLF dominant. The unfinished `b = 2`
         // must be ended first, or the new header would land on the same line.
         ASSERT_TRUE(d.set({"mcp_servers", "quillbay"}, "url", Value::string("x")));
       },
       "a = 1\r\nb = 2\r\n\r\n[mcp_servers.quillbay]\r\nurl = \"x\"\r\n"},
      {"missing table in an empty document", "",
       [](Document& d) { ASSERT_TRUE(d.set({"my.t"}, "k", Value::integer(1))); },
       "[\"my.t\"]\nk = 1\n"},
      {"no second blank line before a new table", "a = 1\n\n",
       [](Document& d) { ASSERT_TRUE(d.ensure_table({"t"})); }, "a = 1\n\n[t]\n"},
      {"ensure_table leaves an implicit table alone", "[s.x]\n",
       [](Document& d) { ASSERT_TRUE(d.ensure_table({"s"})); }, "[s.x]\n"},
      {"remove an item, the comment above stays", "[t]\n# keep\na = 1 # gone\nb = 2\n",
       [](Document& d) {
         EXPECT_TRUE(d.remove({"t"}, "a"));
         // The second call finds nothing to remove and must report that without changing the text.
         EXPECT_FALSE(d.remove({"t"}, "a"));
       },
       "[t]\n# keep\nb = 2\n"},
      {"remove a table with its attached comment; its sub-table stays",
       "a = 1\n\n# about t\n[t]\nx = 1\n\n[t.sub]\ny = 2\n",
       [](Document& d) {
         // `# about t` touches the header and goes with it. The blank line above that comment
         // belongs to the root and stays, so one blank line still separates `[t.sub]`.
         EXPECT_TRUE(d.remove_table({"t"}));
         EXPECT_FALSE(d.remove_table({"t"}));
       },
       "a = 1\n\n[t.sub]\ny = 2\n"},
      {"remove the last table", "a = 1\n\n[t]\nx = 1\n",
       [](Document& d) { EXPECT_TRUE(d.remove_table({"t"})); }, "a = 1\n"},
      {"replace a table in place: items, inner comments and sub-tables go",
       "[s.q]  # ours\nold = 1\n# inner\nold2 = 2\n# after\n\n[s.q.env]\nK = 1\n\n[z]\nw = 1\n",
       [&](Document& d) {
         // `# inner` stands between two items and is dropped; `# after` follows the last item and
         // stays. `[s.q.env]` has to go because the table should hold exactly the given items.
         ASSERT_TRUE(d.replace_table({"s", "q"}, url));
       },
       "[s.q]  # ours\nurl = \"http://u\"\n# after\n\n[z]\nw = 1\n"},
      {"replace a table written as a value of its parent", "[s]\nq = { url = \"old\" }\nr = 1\n",
       [&](Document& d) {
         // The inline `q` must be removed from `[s]` before `[s.q]` is added, since defining the
         // same key twice is invalid TOML.
         ASSERT_TRUE(d.replace_table({"s", "q"}, url));
       },
       "[s]\nr = 1\n\n[s.q]\nurl = \"http://u\"\n"},
      {"replace the last table, sub-tables at the end removed",
       "[s.q]\nold = 1\n\n[s.q.env]\nK = 1\n",
       [&](Document& d) {
         // The blank line that separated the removed sub-table goes too, so the document does not
         // end in an empty line.
         ASSERT_TRUE(d.replace_table({"s", "q"}, url));
       },
       "[s.q]\nurl = \"http://u\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parsed(c.input);
    c.edit(doc);
    const std::string out = doc.render();
    EXPECT_EQ(out, c.expected);
    // Beyond matching the expected text, the output must be valid TOML and render unchanged after
    // another parse, which also guards against a mistake in an expected string.
    EXPECT_TRUE(qb::toml::validate(out).has_value());
    EXPECT_EQ(parsed(out).render(), out);
  }
}

TEST(TomlDocument, RefusesTablesItCannotEditInPlace) {
  const std::string text =
      "tools = { a = 1 }\nx.y = 1\nplain = 3\n\n[[arr]]\nk = 1\n\n[t]\nsub.z = 2\n"
      "\n[imp.sub]\nq = 1\n\n[[imp.list]]\n";
  auto doc = parsed(text);
  // Reduces a refusal to its path and kind. An unexpected success returns an empty path with
  // `Missing`, which matches none of the expected pairs, so `error()` is not read on a success.
  auto found = [](std::expected<void, qb::toml::EditError> r) {
    EXPECT_FALSE(r.has_value());
    return r ? std::pair{Path{}, NodeKind::Missing} : std::pair{r.error().path, r.error().found};
  };
  const auto one = Value::integer(1);
  using P = std::pair<Path, NodeKind>;
  // When the table itself is unsuitable, the error carries the table's path and not the key that
  // was to be set.
  EXPECT_EQ(found(doc.set({"tools"}, "b", one)), (P{{"tools"}, NodeKind::InlineTable}));
  EXPECT_EQ(found(doc.set({"x"}, "z", one)), (P{{"x"}, NodeKind::DottedKeys}));
  EXPECT_EQ(found(doc.set({"t", "sub"}, "w", one)), (P{{"t", "sub"}, NodeKind::DottedKeys}));
  EXPECT_EQ(found(doc.set({"arr"}, "k", one)), (P{{"arr"}, NodeKind::ArrayOfTables}));
  EXPECT_EQ(found(doc.set({"plain"}, "k", one)), (P{{"plain"}, NodeKind::Value}));
  // Here the root is editable but the key already names a table, so the reported path includes the
  // key.
  EXPECT_EQ(found(doc.set({}, "x", one)), (P{{"x"}, NodeKind::DottedKeys}));
  EXPECT_EQ(found(doc.set({}, "t", one)), (P{{"t"}, NodeKind::Table}));
  // Keys of an implicit table ([imp] exists only through its sub-tables) that name a sub-table.
  EXPECT_EQ(found(doc.set({"imp"}, "sub", one)), (P{{"imp", "sub"}, NodeKind::Table}));
  EXPECT_EQ(found(doc.set({"imp"}, "list", one)), (P{{"imp", "list"}, NodeKind::ArrayOfTables}));
  EXPECT_EQ(found(doc.ensure_table({"tools"})), (P{{"tools"}, NodeKind::InlineTable}));
  // Replacing an inline table as a whole is allowed, but a path that leads into one is refused.
  EXPECT_EQ(found(doc.replace_table({"tools", "a"}, {})), (P{{"tools", "a"}, NodeKind::Nested}));
  EXPECT_EQ(found(doc.replace_table({"x"}, {})), (P{{"x"}, NodeKind::DottedKeys}));
  EXPECT_EQ(doc.set({"tools"}, "b", one).error().message(),
            "cannot edit `tools` in place: it is an inline table");
  // `a b` is not a bare key, so the message quotes it as it would have to be written in TOML.
  EXPECT_EQ(doc.replace_table({"tools", "a b"}, {}).error().message(),
            "cannot edit `tools.\"a b\"` in place: it is inside another value");
  EXPECT_EQ(doc.set({"t", "sub"}, "w", one).error().chained(),
            "cannot edit `t.sub` in place: it is a table made by dotted keys");
  EXPECT_FALSE(doc.remove({"tools"}, "a"));
  EXPECT_FALSE(doc.remove_table({"arr"}));
  // The document is shared by the calls above, so a refusal that had already changed something
  // would show up here.
  EXPECT_EQ(doc.render(), text);
}

TEST(TomlDocument, InstallingAServerKeepsTheRestOfARealConfig) {
  for (const std::string& original : {kConfig, crlf(kConfig)}) {
    auto doc = parsed(original);
    // `mcp_servers` already exists implicitly through its sub-tables, so this must succeed without
    // adding a header; the expected text below has none.
    ASSERT_TRUE(doc.ensure_table({"mcp_servers"}));
    const std::vector<std::pair<std::string, Value>> entry = {
        {"url", Value::string("http://127.0.0.1:4000/qb/mcp?token=t")},
        {"enabled", Value::boolean(true)}};
    ASSERT_TRUE(doc.replace_table({"mcp_servers", "quillbay"}, entry));
    ASSERT_TRUE(doc.set({"profiles", "fast"}, "model", Value::string("o4")));
    const std::string out = doc.render();

    const std::string eol = doc.line_ending();
    std::string edited = original;
    // 12 is the length of `"gpt-5-mini"` with its two quotes. The comment after the value is
    // outside the replaced range and has to survive.
    edited.replace(edited.find("\"gpt-5-mini\""), 12, "\"o4\"");
    // The configuration ends with a line ending, so the first `eol` forms the blank line before
    // the new header.
    const std::string expected = edited + eol + "[mcp_servers.quillbay]" + eol +
                                 "url = \"http://127.0.0.1:4000/qb/mcp?token=t\"" + eol +
                                 "enabled = true" + eol;
    EXPECT_EQ(out, expected);

    // Reads the result with toml++ directly, so the meaning is checked independently of the
    // document class.
    const auto table = ::toml::parse(out);
    EXPECT_EQ(table["mcp_servers"]["quillbay"]["url"].value<std::string>(),
              "http://127.0.0.1:4000/qb/mcp?token=t");
    EXPECT_EQ(table["mcp_servers"]["docs"]["args"][1].value<std::string>(), "docs-mcp");
    EXPECT_EQ(table["profiles"]["fast"]["model"].value<std::string>(), "o4");
    // `[skills.meta]` belongs to the latest `[[skills]]` element, hence index 1.
    EXPECT_EQ(table["skills"][1]["meta"]["x"].value<std::int64_t>(), 1);

    // Removing it again gives back the text as it was before the install.
    ASSERT_TRUE(doc.remove_table({"mcp_servers", "quillbay"}));
    // Compared with `edited`, not `original`, because the model change stays. The separating blank
    // line must disappear along with the table.
    EXPECT_EQ(doc.render(), edited);
  }
}

TEST(TomlDocument, ParseErrorsNameTheLine) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"a = 1\nb = \n", 2},
      {"a = 1\n\n[t\n", 3},
      {"a = 1\na = 2\n", 2},
      {"s = \"open\n", 1},
  };
  for (const auto& [text, line] : cases) {
    const auto doc = Document::parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().line, line) << text;
    EXPECT_TRUE(doc.error().message().starts_with("line " + std::to_string(line) + ": "));
    EXPECT_FALSE(qb::toml::validate(text).has_value());
  }
  EXPECT_TRUE(qb::toml::validate(kConfig).has_value());
}

TEST(TomlDocument, PathsParseLikeKeys) {
  // Bare, basic-quoted and literal-quoted segments may be mixed, and spaces around a dot are not
  // part of a key.
  EXPECT_EQ(qb::toml::parse_path(R"(a."b.c" . 'd e'.f)"), (Path{"a", "b.c", "d e", "f"}));
  // Empty text is the root path, but an empty segment between dots is an error, as are two bare
  // words without a dot.
  EXPECT_EQ(qb::toml::parse_path(""), Path{});
  EXPECT_FALSE(qb::toml::parse_path("a..b").has_value());
  EXPECT_FALSE(qb::toml::parse_path("a b").has_value());
}

}  // namespace
