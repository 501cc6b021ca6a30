/*
 * Turns the JSON of a tool call into text: a multi-line transcript entry, or a one-line activity
 * phrase. Both start from the same parts, found in a fixed order: name, then kind, which uses the
 * name, then status, then detail, which depends on the kind. Fields may sit on the object itself,
 * in its nested "toolCall" object, or in an argument container of either, and the lookups try
 * these places in a set order. The labels and first words written here are read back by
 * render_transcript.cpp to choose the row style.
 */
#include "tui/view/tool_summary.h"

#include "core/text/unicode.h"
#include "tui/term/width.h"

#include <array>
#include <initializer_list>

namespace qb::tui::view {

using tool_summary::text_field;

namespace {

using json::Json;
using Keys = std::vector<std::string_view>;

constexpr std::size_t kCompactLimit = 120;
constexpr std::size_t kOutputLimit = 100;

// In these key lists the order is the priority: an earlier entry is tried first.
const Keys kContainers = {"rawInput", "raw_input", "input", "arguments", "params"};
const Keys kValueKeys = {"query", "q",   "pattern", "regex",  "path", "filePath", "file",
                         "uri",   "url", "site",    "domain", "name", "text"};
const Keys kCommandKeys = {"command", "cmd", "shell"};
const Keys kSearchKeys = {"query", "q", "pattern", "regex", "search", "keywords"};
// Adds "text" to the search keys. That key is too general to mark a call as a search, but serves
// as the query once the kind is known.
const Keys kQueryKeys = {"query", "q", "pattern", "regex", "search", "keywords", "text"};
const Keys kSiteKeys = {"site", "domain", "domains", "source", "url"};
const Keys kGlobKeys = {"glob"};
const Keys kPathKeysClassify = {"path", "filePath", "file", "uri"};
// Wider than the list used for classifying, for the same reason: "target" or "name" alone does not
// make a call a read.
const Keys kPathKeysDetail = {"path", "filePath", "file", "uri", "target", "name"};
const Keys kListKeys = {"path", "glob", "pattern", "directory", "dir", "folder", "target"};

using Words = std::vector<std::string_view>;
const Words kExecuteWords = {"exec", "command", "shell", "stdin", "terminal", "bash"};
const Words kSearchWords = {"search", "grep", "rg", "find"};
const Words kEditWords = {"edit", "write", "patch"};
const Words kListWords = {"list", "ls", "glob"};
const Words kReadWords = {"read", "file", "open", "view"};
const Words kFailureWords = {"fail", "error", "denied", "cancel"};
const Words kSuccessWords = {"complete", "success", "succeed", "done"};

// Matches substrings, so "fail" covers "failed" and "failure". The words are lower case, so the
// caller must lower the text first.
bool contains_any(std::string_view hay, const Words& words) {
  for (const auto w : words) {
    if (hay.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Passes null through, so lookups can be chained on a missing parent without a check at each step.
const Json* member(const Json* v, std::string_view key) {
  return v ? json::find_member(*v, key) : nullptr;
}

// A "toolCall" that is not an object counts as missing.
const Json* tool_call(const Json& obj) {
  const Json* tc = json::find_member(obj, "toolCall");
  return tc && tc->is_object() ? tc : nullptr;
}

// The fold stops converting at the first candidate that gives text, so argument order is priority.
template <class... Candidates>
std::optional<std::string> first_text_field(Candidates... vs) {
  std::optional<std::string> out;
  ((out || (out = text_field(vs))), ...);
  return out;
}

// obj.k, tc.k for each of `keys` in turn: the first text field.
std::optional<std::string> field_pairs(const Json& obj, Keys keys) {
  const Json* tc = tool_call(obj);
  // Both places are tried for one key before the next key, so "command" in the nested call beats
  // "cmd" on the object.
  for (const auto k : keys) {
    if (auto t = text_field(member(&obj, k))) return t;
    if (auto t = text_field(member(tc, k))) return t;
  }
  return std::nullopt;
}

std::string collapse(std::string_view s) {
  return text::collapse_unicode_whitespace(s);
}

}  // namespace

std::string compact_text(std::string_view s) {
  auto joined = collapse(s);
  // The cut is a byte offset into joined. The ellipsis comes on top of the limit, so a shortened
  // text is longer than the limit itself.
  const auto cut = text::utf8_prefix_bytes(joined, kCompactLimit);
  if (cut < joined.size()) {
    joined.resize(cut);
    joined += "\u2026";
  }
  return joined;
}

namespace tool_summary {

// A string of nothing but whitespace counts as absent, which lets callers fall through to their
// next candidate.
std::optional<std::string> text_field(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto trimmed = text::trim_unicode_whitespace(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reduces a JSON value to short display text, calling itself for arrays and objects. False and 0
// are values and give text; null, empty strings and empty containers give none.
std::optional<std::string> value_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean() || v->is_number()) return json::to_compact(*v);
  if (v->is_string()) {
    auto t = compact_text(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (v->is_array()) {
    std::string out;
    int count = 0;
    for (const auto& e : *v) {
      auto t = value_text(&e);
      if (!t) continue;
      if (count > 0) out += ", ";
      out += *t;
      // Counts only elements that gave text, so ["a", null, "b", "c", "d"] becomes "a, b, c".
      if (++count == 3) break;
    }
    if (count == 0) return std::nullopt;
    return out;
  }
  if (v->is_object()) {
    // An object is represented by the first of these keys that yields text; its other members are
    // left out.
    for (const auto k : kValueKeys) {
      if (const Json* m = json::find_member(*v, k)) {
        if (auto t = value_text(m)) return t;
      }
    }
  }
  return std::nullopt;
}

// Tries all keys directly on the object and the nested call before opening a container. With
// "query" inside "rawInput" and "q" directly in the nested call, the nested "q" wins although
// "query" ranks higher.
std::optional<std::string> lookup_text(const Json& obj, const Keys& keys) {
  const Json* tc = tool_call(obj);
  for (const auto k : keys) {
    if (auto t = value_text(member(&obj, k))) return t;
    if (auto t = value_text(member(tc, k))) return t;
  }
  for (const auto c : kContainers) {
    const Json* oc = member(&obj, c);
    for (const auto k : keys) {
      if (auto t = value_text(member(oc, k))) return t;
    }
    const Json* tcc = member(tc, c);
    for (const auto k : keys) {
      if (auto t = value_text(member(tcc, k))) return t;
    }
  }
  return std::nullopt;
}

// A title is preferred to a kind, and a kind to a name; at each step the object comes before its
// nested call.
std::optional<std::string> display_name(const Json& obj) {
  const Json* tc = tool_call(obj);
  return first_text_field(member(&obj, "title"), member(tc, "title"), member(&obj, "kind"),
                          member(tc, "kind"), member(&obj, "name"), member(&obj, "toolName"),
                          member(tc, "name"));
}

// The tests run from strongest to weakest and the first hit decides, so their order matters.
// "write_file" contains both "write" and "file" and is an edit because edit words come before read
// words. For execute, search, list and read, a telling argument key also counts when the words say
// nothing.
ToolKind classify(const Json& obj, std::string_view name) {
  const Json* tc = tool_call(obj);
  std::string hay(name);
  for (const Json* v : {member(&obj, "kind"), member(tc, "kind"), member(&obj, "name"),
                        member(&obj, "toolName"), member(tc, "name")}) {
    if (auto t = text_field(v)) {
      // The space keeps a word from forming across the border of two fields.
      hay += ' ';
      hay += *t;
    }
  }
  hay = term::to_lower(hay);
  if (contains_any(hay, kExecuteWords)) return ToolKind::Execute;
  if (lookup_text(obj, kCommandKeys)) return ToolKind::Execute;
  if (contains_any(hay, kSearchWords)) return ToolKind::Search;
  if (lookup_text(obj, kSearchKeys)) return ToolKind::Search;
  if (contains_any(hay, kEditWords)) return ToolKind::Edit;
  if (contains_any(hay, kListWords)) return ToolKind::List;
  if (lookup_text(obj, kGlobKeys)) return ToolKind::List;
  if (contains_any(hay, kReadWords)) return ToolKind::Read;
  if (lookup_text(obj, kPathKeysClassify)) return ToolKind::Read;
  return ToolKind::Other;
}

// Only the first of these fields with text is judged: a "status" of "pending" hides an "outcome"
// of "success". Missing or unknown text means still running.
ToolStatus status_of(const Json& obj) {
  const auto text = first_text_field(member(&obj, "status"), member(tool_call(obj), "status"),
                                     member(&obj, "state"), member(&obj, "outcome"));
  const auto lower = text ? term::to_lower(*text) : std::string();
  // Failure is tested first, so "completed with errors" counts as failed.
  if (contains_any(lower, kFailureWords)) return ToolStatus::Failed;
  if (contains_any(lower, kSuccessWords)) return ToolStatus::Completed;
  return ToolStatus::Running;
}

std::optional<std::string> location_text(const Json* v) {
  auto from = [](const Json* l) -> std::optional<std::string> {
    auto path = first_text_field(member(l, "path"), member(l, "uri"));
    if (!path) return std::nullopt;
    const Json* line = member(l, "line");
    if (line && line->is_number_unsigned()) {
      *path += ":" + std::to_string(line->get<std::uint64_t>());
    } else if (line && line->is_number_integer() && line->get<std::int64_t>() >= 0) {
      *path += ":" + std::to_string(line->get<std::int64_t>());
    }
    return path;
  };
  const Json* locations = member(v, "locations");
  // Only the first location is used, and a non-empty list decides the result even if that entry
  // has no path.
  if (locations && locations->is_array() && !locations->empty()) return from(&locations->front());
  if (const Json* l = member(v, "location")) return from(l);
  return std::nullopt;
}

namespace {

// Falls back to a container as a whole, which also handles one that is a plain string or an array
// instead of an object.
std::optional<std::string> raw_input_text(const Json& obj) {
  const Json* tc = tool_call(obj);
  for (const auto c : kContainers) {
    if (auto t = value_text(member(&obj, c))) return t;
    if (auto t = value_text(member(tc, c))) return t;
  }
  return std::nullopt;
}

std::optional<std::string> command_of(const Json* v) {
  return first_text_field(member(v, "command"), member(v, "cmd"), member(v, "shell"));
}

// Searches for the command from the most direct place to the least: the fields, then the
// containers, then any text a container gives. A command found in the first two steps is not
// shortened here.
std::optional<std::string> execute_detail(const Json& obj) {
  auto found = field_pairs(obj, kCommandKeys);
  if (!found) {
    const Json* tc = tool_call(obj);
    for (const auto c : kContainers) {
      if ((found = command_of(member(&obj, c)))) break;
      if ((found = command_of(member(tc, c)))) break;
    }
  }
  if (!found) found = raw_input_text(obj);
  if (!found) return std::nullopt;
  // A line break inside the command would otherwise start a new logical line in the transcript
  // entry.
  auto collapsed = collapse(*found);
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// Named keys come before locations, so a line number appears only when no key gave a path.
std::optional<std::string> path_detail(const Json& obj, const Keys& keys) {
  if (auto t = lookup_text(obj, keys)) return t;
  if (auto t = location_text(&obj)) return t;
  return location_text(tool_call(obj));
}

// Covers the "tool" that parts_of fills in when no name is found, in any letter case.
bool is_unnamed(std::string_view compacted_name) {
  const auto lower = term::to_lower(text::trim_unicode_whitespace(compacted_name));
  return lower.empty() || lower == "tool";
}

struct Parts {
  std::string name;
  ToolKind kind;
  ToolStatus status;
  std::optional<std::string> detail;
};

Parts parts_of(const Json& obj) {
  Parts p;
  p.name = display_name(obj).value_or("tool");
  // The name must be set before this call, and the kind before detail_of below.
  p.kind = classify(obj, p.name);
  p.status = status_of(obj);
  p.detail = detail_of(obj, p.kind);
  return p;
}

}  // namespace

std::optional<std::string> detail_of(const Json& obj, ToolKind kind) {
  switch (kind) {
    case ToolKind::Execute:
      return execute_detail(obj);
    case ToolKind::Search: {
      const auto q = lookup_text(obj, kQueryKeys);
      const auto s = lookup_text(obj, kSiteKeys);
      // The site is added only if the query does not mention it: "cats" with "docs" gives "cats
      // (docs)", while "cats docs" stays as it is.
      if (q && s) return q->find(*s) != std::string::npos ? *q : *q + " (" + *s + ")";
      if (q) return q;
      if (s) return s;
      return raw_input_text(obj);
    }
    case ToolKind::Edit:
    case ToolKind::Read:
      return path_detail(obj, kPathKeysDetail);
    case ToolKind::List:
      return path_detail(obj, kListKeys);
    case ToolKind::Other:
      // Other kinds are shown by their name, so they need no detail.
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> short_output(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = compact_text(v->get_ref<const std::string&>());
  // Long output is rejected, not shortened. A text cut by compact_text is still over this smaller
  // limit, so no partial output gets through.
  if (t.empty() || text::utf8_prefix_bytes(t, kOutputLimit) < t.size()) return std::nullopt;
  return t;
}

// Builds a label line, a line on what was done and, if there is a short one, an output line. A
// call with kind "read", path "a.txt" and no status gives "Explored\nRead a.txt".
std::optional<ToolSummary> summarize(const Json& obj) {
  const auto p = parts_of(obj);
  std::string label;
  std::string line;
  auto with = [&](std::string_view word) {
    return p.detail ? std::string(word) + " " + *p.detail : std::string(word);
  };
  switch (p.kind) {
    case ToolKind::Execute:
      label = "Ran";
      line = p.detail.value_or("command");
      break;
    case ToolKind::Search:
      label = "Explored";
      line = with("Search");
      break;
    case ToolKind::Edit:
      label = "Edited";
      line = with("Edit");
      break;
    case ToolKind::List:
      label = "Explored";
      line = with("List");
      break;
    case ToolKind::Read:
      label = "Explored";
      line = with("Read");
      break;
    case ToolKind::Other:
      label = "Used";
      line = compact_text(p.name);
      // Returns before the status is looked at, so an unnamed call of unknown kind gives no entry
      // even when it failed.
      if (is_unnamed(line)) return std::nullopt;
      break;
  }
  // Replaces the label only. The second line still starts with "Search", "Edit", "List" or "Read"
  // for those kinds, which keeps the kind visible.
  if (p.status == ToolStatus::Failed) label = "Failed";
  ToolSummary out;
  out.text = label + "\n" + line;
  const Json* tc = tool_call(obj);
  for (const auto k : {"output", "rawOutput", "raw_output", "result"}) {
    auto o = short_output(member(&obj, k));
    // If the output under one key is absent or too long, the nested call and then the next key get
    // their turn.
    if (!o) o = short_output(member(tc, k));
    if (o) {
      out.text += "\nOutput " + *o;
      break;
    }
  }
  out.call_id = first_text_field(member(&obj, "toolCallId"), member(&obj, "tool_call_id"),
                                 member(&obj, "id"));
  return out;
}

std::string activity_text(const Json& obj) {
  const auto p = parts_of(obj);
  const bool has = p.detail.has_value();
  const std::string d = p.detail.value_or("");
  // Used as an index into the three-column rows below, so the order of the ToolStatus values must
  // match their columns.
  const int s = static_cast<int>(p.status);
  // Per status: Running, Completed, Failed.
  using Row = std::array<std::string_view, 3>;
  auto pick = [&](Row with_detail, Row without) {
    // The phrases with a detail end in a space or colon and space, ready for the detail to follow:
    // a failed edit of "a.c" reads "edit failed: a.c".
    return has ? std::string(with_detail[s]) + d : std::string(without[s]);
  };
  std::string phrase;
  switch (p.kind) {
    case ToolKind::Execute:
      phrase = pick({"running ", "ran ", "command failed: "},
                    {"running command", "ran command", "command failed"});
      break;
    case ToolKind::Search:
      phrase =
          pick({"search: ", "search: ", "search: "}, {"searching", "searched", "search failed"});
      break;
    case ToolKind::Edit:
      phrase = pick({"editing: ", "edited: ", "edit failed: "},
                    {"editing file", "edited file", "edit failed"});
      break;
    case ToolKind::List:
      phrase =
          pick({"list: ", "list: ", "list: "}, {"listing files", "listed files", "list failed"});
      break;
    case ToolKind::Read:
      phrase = pick({"reading: ", "read: ", "read failed: "},
                    {"reading file", "read file", "read failed"});
      break;
    case ToolKind::Other: {
      const auto n = compact_text(p.name);
      if (is_unnamed(n)) {
        phrase = p.status == ToolStatus::Failed ? "tool failed" : "working";
      } else if (p.status == ToolStatus::Running) {
        phrase = "using " + n;
      } else if (p.status == ToolStatus::Completed) {
        phrase = "used " + n;
      } else {
        phrase = n + " failed";
      }
      break;
    }
  }
  // Shortens the finished phrase, since a command detail can arrive at full length.
  return compact_text(phrase);
}

}  // namespace tool_summary
}  // namespace qb::tui::view
