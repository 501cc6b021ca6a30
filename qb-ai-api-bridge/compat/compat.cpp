/*
 * Answers small questions about request JSON and makes small edits to it in place, without keeping
 * any state between calls. Most functions look a member up, check its type and fall back quietly,
 * with false, an empty optional, a skipped element or an untouched value, when the shape is not
 * the expected one. The array filters share keep_elements, and the type checks go through
 * string_member_is. The marker decoder is stricter: one bad digit or byte rejects the whole text.
 */
#include "qb-ai-api-bridge/compat/compat.h"

#include <algorithm>
#include <array>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::compat {

namespace {

using json::Json;

bool type_is(const Json& value, std::string_view type) {
  return string_member_is(value, "type", type);
}

// Moves the kept elements into a new array in their old order and then replaces the old one. The
// predicate sees an element before it is moved from. A value that is not an array is left as it
// is.
template <class Keep>
void keep_elements(Json& array, Keep keep) {
  if (!array.is_array()) return;
  Json kept = Json::array();
  for (auto& element : array) {
    if (keep(element)) kept.push_back(std::move(element));
  }
  array = std::move(kept);
}

// Returns -1 for a character that is no hexadecimal digit, so callers must test the sign before
// they use the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool string_member_is(const Json& obj, std::string_view key, std::string_view text) {
  if (!obj.is_object()) return false;
  const Json* v = json::find_member(obj, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

void set_thinking_type(Json& body, std::string_view type) {
  Json thinking = Json::object();
  thinking["type"] = type;
  json::set_member(body, "thinking", std::move(thinking));
}

bool is_off_word(std::string_view text) {
  const std::string word = text::ascii_lower(text::trim_unicode_whitespace(text));
  return word == "off" || word == "none" || word == "false" || word == "disable" ||
         word == "disabled";
}

std::optional<std::string> client_reasoning_effort(const Json& client_request) {
  const Json* reasoning = json::find_member(client_request, "reasoning");
  if (reasoning != nullptr && reasoning->is_object()) {
    // The first key that is present decides, even if its value is no string: the break then ends
    // the search inside "reasoning" and the top-level members are tried. With
    // {"reasoning":{"effort":3,"reasoning_effort":"low"},"reasoning_effort":"high"} the result is
    // "high".
    for (auto key : {"effort", "reasoning_effort", "reasoningEffort"}) {
      const Json* effort = json::find_member(*reasoning, key);
      if (effort == nullptr) continue;
      if (effort->is_string()) return effort->get<std::string>();
      break;
    }
  }
  if (auto effort = wire::string_member(client_request, "reasoning_effort")) return effort;
  return wire::string_member(client_request, "reasoningEffort");
}

void remove_reasoning_members(Json& body) {
  if (!body.is_object()) return;
  for (auto key : {"reasoning", "reasoning_effort", "reasoningEffort"})
    json::remove_member(body, key);
}

double clamp_unit_interval(const Json& value, double fallback) {
  if (!value.is_number()) return fallback;
  const double number = value.get<double>();
  // Zero is outside the range and one is inside: 0 and 1.5 give the fallback, 1 gives 1.0.
  return number > 0.0 && number <= 1.0 ? number : fallback;
}

void null_tool_calls_to_empty(Json& choice, std::string_view key) {
  if (!choice.is_object()) return;
  Json* inner = json::find_member(choice, key);
  if (inner == nullptr || !inner->is_object()) return;
  Json* calls = json::find_member(*inner, "tool_calls");
  if (calls == nullptr || !calls->is_null()) return;
  *calls = Json::array();
}

void drop_reasoning_items(Json& items) {
  keep_elements(items, [](const Json& e) { return !type_is(e, "reasoning"); });
}

// Elements that are not objects, or that have no string "type", match none of the names and are
// dropped as well.
void keep_supported_tools(Json& tools) {
  static constexpr std::array<std::string_view, 9> kSupported{
      "function",       "web_search",         "x_search", "file_search", "code_interpreter",
      "code_execution", "collections_search", "mcp",      "shell"};
  keep_elements(tools, [](const Json& e) {
    return std::any_of(kSupported.begin(), kSupported.end(),
                       [&](std::string_view type) { return type_is(e, type); });
  });
}

bool tool_choice_forces_tool(const Json* tool_choice) {
  if (tool_choice == nullptr) return false;
  if (tool_choice->is_string()) {
    const auto& text = tool_choice->get_ref<const std::string&>();
    return text == "any" || text == "required";
  }
  return type_is(*tool_choice, "any") || type_is(*tool_choice, "tool") ||
         type_is(*tool_choice, "function");
}

std::optional<std::string> reasoning_text_of_part(const Json& part) {
  if (!type_is(part, "reasoning_text")) return std::nullopt;
  return wire::string_member(part, "text");
}

// Values without a string "id" are skipped, so the result can be shorter than the input and its
// positions need not line up with it.
std::vector<std::string> collect_ids(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (auto id = wire::string_member(value, "id")) out.push_back(std::move(*id));
  }
  return out;
}

std::vector<std::string> collect_texts(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (auto text = wire::string_member(value, "text")) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> collect_text_parts(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const Json* taken = json::find_member(value, "text");
    // "input_text" counts only if there is no "text" key at all; {"text":5,"input_text":"hidden"}
    // therefore adds nothing.
    if (taken == nullptr) taken = json::find_member(value, "input_text");
    if (taken == nullptr || !taken->is_string()) continue;
    const auto& text = taken->get_ref<const std::string&>();
    // Trimming serves the blank test only; the text is added with its own spaces.
    if (text::trim_unicode_whitespace(text).empty()) continue;
    out.push_back(text);
  }
  return out;
}

std::optional<std::string> decode_reasoning_marker(std::string_view marker) {
  constexpr std::string_view kPrefix = "quillbay.reasoning.hex.v1:";
  if (!marker.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = marker.substr(kPrefix.size());
  // An even count also keeps digits[k + 1] in range in the loop below.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    int high = hex_digit(digits[k]);
    int low = hex_digit(digits[k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "4A" gives 4 * 16 + 10 = 74, which is "J".
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  // The check has to wait for all bytes, because one character may span several of them: e282ac is
  // valid as a whole, ff is not. No digits at all give an empty string, not an empty optional.
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace qb::api_bridge::compat
