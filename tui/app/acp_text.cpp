/*
 * Turns loosely shaped agent JSON into option lists, labels and prompt text for the chat. Mode and
 * permission lookups go through two small helpers, so a missing key, a wrong type or a blank
 * string becomes an empty optional instead of an error. The mode functions start from one parsed
 * view and the permission functions from one option list, so the numbers shown in a listing are
 * the ones the matching code counts by. Message content takes a separate recursive walk that keeps
 * text exactly as received.
 */
#include "tui/app/acp_text.h"

#include <charconv>

#include "core/text/unicode.h"
#include "tui/view/tool_summary.h"

namespace qb::tui::app {

namespace {

using json::Json;
using view::tool_summary::text_field;

// Accepts a value of any JSON type, so callers can pass array items unchecked; a non-object has no
// members.
const Json* member(const Json& v, std::string_view key) {
  return v.is_object() ? json::find_member(v, key) : nullptr;
}

// The text comes back trimmed and blank text counts as missing, which lets the fallback chains
// below step past a " " title.
std::optional<std::string> field(const Json& v, std::string_view key) {
  return text_field(member(v, key));
}

// Depth-first walk that keeps the JSON order. An item with an "options" array is a group and
// yields no option itself, even if it has a value. The nearest named group wins, so an unnamed
// group inside "Models" still hands "Models" down.
void flatten(const Json& items, const std::optional<std::string>& inherited,
             std::vector<ModeOption>& out) {
  for (const auto& item : items) {
    if (const Json* children = member(item, "options"); children && children->is_array()) {
      auto group = field(item, "name");
      flatten(*children, group ? group : inherited, out);
      continue;
    }
    auto value = field(item, "value");
    auto name = field(item, "name");
    if (!value || !name) continue;
    auto group = field(item, "group");
    out.push_back({std::move(*value), std::move(*name), field(item, "description"),
                   group ? std::move(group) : inherited});
  }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Rejects a second sign as well: "++1" loses one "+" and then fails here on the other.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Twenty nines pass the digit check but do not fit 64 bits; from_chars reports that as an error.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

namespace mode {

std::optional<ModeView> view(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  auto source = field(*value, "source");
  if (!source || (*source != "session_mode" && *source != "config_option")) return std::nullopt;
  std::optional<std::string> current;
  // The order is the priority: with modeId "m" and mode_id "x" the result is "m".
  for (const auto key : {"currentValue", "currentModeId", "modeId", "mode_id"}) {
    if ((current = field(*value, key))) break;
  }
  if (!current) return std::nullopt;
  const Json* items = member(*value, "options");
  if (!items || !items->is_array()) return std::nullopt;
  ModeView out{std::move(*source),
               std::move(*current),
               {},
               field(*value, "configId"),
               field(*value, "name")};
  flatten(*items, std::nullopt, out.options);
  // Items without a value or name are dropped and groups may be empty, so a non-empty array can
  // still leave no options.
  if (out.options.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> listing(const std::optional<Json>& value) {
  auto v = view(value);
  if (!v) return std::nullopt;
  std::string text = v->name.value_or("Session mode");
  for (const auto& line : mode_option_lines(v->options, v->current)) text += "\n" + line;
  return text + "\nUse /mode <number|value>.";
}

std::optional<std::string> match_option(const std::optional<Json>& value,
                                        std::string_view argument) {
  auto v = view(value);
  const auto arg = text::trim_unicode_whitespace(argument);
  if (!v || arg.empty()) return std::nullopt;
  // A number from 1 up is only ever a position: with three options "4" matches nothing, even if
  // some value is "4". "0" is no position and falls through to the comparison below.
  if (auto n = parse_unsigned(arg); n && *n >= 1) {
    if (*n <= v->options.size()) return v->options[*n - 1].value;
    return std::nullopt;
  }
  const auto lowered = text::ascii_lower(arg);
  for (const auto& option : v->options) {
    // Value and name are tested together per option, so an earlier option named "Plan" beats a
    // later one whose value is "plan".
    if (option.value == arg || text::ascii_lower(option.name) == lowered) return option.value;
  }
  return std::nullopt;
}

std::optional<std::string> current_label(const std::optional<Json>& value) {
  auto v = view(value);
  if (!v) return std::nullopt;
  for (const auto& option : v->options) {
    if (option.value == v->current) return option.name;
  }
  return v->current;
}

}  // namespace mode

namespace permission {

std::vector<PermissionOption> options(const Json& request) {
  std::vector<PermissionOption> out;
  const Json* items = member(request, "options");
  if (!items || !items->is_array()) return out;
  for (const auto& item : *items) {
    auto id = field(item, "optionId");
    if (!id) id = field(item, "option_id");
    // Entries without an id are not counted, so positions refer to the returned list and not to
    // the JSON array.
    if (!id) continue;
    out.push_back({std::move(*id), field(item, "name"), field(item, "kind")});
  }
  return out;
}

std::optional<std::string> choose_option(const Json& request,
                                         std::optional<std::string_view> argument) {
  const auto list = options(request);
  if (list.empty()) return std::nullopt;
  const auto arg = argument ? text::trim_unicode_whitespace(*argument) : std::string_view{};
  if (!arg.empty()) {
    // Ids go before numbers here, the reverse of mode matching: an option whose id is "2" wins
    // over the second option.
    for (const auto& option : list) {
      if (option.option_id == arg) return option.option_id;
    }
    if (auto n = parse_unsigned(arg); n && *n >= 1 && *n <= list.size()) {
      return list[*n - 1].option_id;
    }
    return std::nullopt;
  }
  for (const auto& option : list) {
    // An option without a kind counts as no rejection.
    if (!option.kind || !option.kind->starts_with("reject")) return option.option_id;
  }
  return list.front().option_id;
}

std::string prompt(std::string_view request_id, const Json& request) {
  const auto list = options(request);
  std::string block;
  if (list.empty()) block = "no selectable options";
  for (const auto& line : permission_option_lines(list)) {
    if (!block.empty()) block += "\n";
    block += line;
  }
  std::optional<std::string> title;
  if (const Json* call = member(request, "toolCall")) {
    title = field(*call, "title");
    if (!title) title = field(*call, "kind");
    if (!title) title = field(*call, "name");
  }
  if (!title) title = field(request, "title");
  std::string text = "Permission required: " + title.value_or("Permission requested") + " [";
  text += request_id;
  text += "]\n" + block + "\nUse /allow [number|option-id] or /deny.";
  return text;
}

}  // namespace permission

namespace {

void collect(const Json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_array()) {
    for (const auto& item : v) collect(item, out);
  } else if (v.is_object()) {
    // A string "text" ends the walk of this object, so its "content" is not added a second time.
    if (const Json* text = json::find_member(v, "text"); text && text->is_string()) {
      out += text->get_ref<const std::string&>();
      return;
    }
    // Pieces join in this key order, not the JSON order, and without a separator: "c", ["d"] and a
    // block "e" give "cde".
    for (const auto key : {"content", "contents", "blocks"}) {
      if (const Json* inner = json::find_member(v, key)) collect(*inner, out);
    }
  }
}

}  // namespace

std::optional<std::string> content_text(const Json* content) {
  if (!content) return std::nullopt;
  std::string out;
  collect(*content, out);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qb::tui::app
