/*
 * Adapts an outgoing chat request to DashScope. rewrite_chat_request is the entry point: it first
 * turns text file parts into plain text parts, then removes the reasoning members, then settles
 * "tool_choice", and last sets "enable_thinking" for models known to support it. The order
 * matters, because a forced function found in the tool choice step switches thinking off in the
 * last one. File parts that can't be read as text stay as they are.
 */
#include "qb-ai-api-bridge/providers/dashscope.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "core/text/base64.h"
#include "core/text/unicode.h"
#include "qb-ai-api-bridge/compat/compat.h"

namespace qb::api_bridge::providers::dashscope {

namespace {

using compat::string_member_is;
using json::Json;

constexpr std::array<std::string_view, 10> kTextMediaTypes{
    "application/json",        "application/xml",          "application/yaml",
    "application/x-yaml",      "application/toml",         "application/x-toml",
    "application/javascript",  "application/x-javascript", "application/typescript",
    "application/x-typescript"};

constexpr std::array<std::string_view, 35> kTextExtensions{
    "c",    "h",    "md",   "js",   "ts",   "rs",    "go",    "py",      "kt",
    "cc",   "cs",   "rb",   "sh",   "txt",  "yml",   "xml",   "css",     "jsx",
    "tsx",  "cpp",  "hpp",  "php",  "zsh",  "sql",   "csv",   "log",     "json",
    "yaml", "toml", "html", "java", "bash", "jsonl", "swift", "markdown"};

// These names must match in full, after the model name is trimmed and lowercased, so a suffixed
// name such as "glm-5-x" does not count. Families whose suffixed names should count belong in the
// prefix list below.
constexpr std::array<std::string_view, 7> kThinkingModels{"glm-5",
                                                          "glm-5.1",
                                                          "glm-4.7",
                                                          "kimi-k2.5",
                                                          "kimi-k2.6",
                                                          "minimax-m2.5",
                                                          "minimax-m2.5-highspeed"};
constexpr std::array<std::string_view, 4> kThinkingModelPrefixes{"qwen3.5", "qwen3.6", "qwen3-max",
                                                                 "deepseek-v4"};

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first of `keys` found on the part, then on its nested file object; a string or nothing.
std::optional<std::string> file_text_member(const Json& part, const Json* nested,
                                            std::initializer_list<std::string_view> keys) {
  // Each key is tried on the part and then on the nested object before the next key gets its turn.
  // The first member found decides: {"filename": 7, "name": "a.txt"} gives none, because the
  // number ends the search.
  for (auto key : keys) {
    const Json* found = json::find_member(part, key);
    if (found == nullptr && nested != nullptr) found = json::find_member(*nested, key);
    if (found == nullptr) continue;
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" (an optional '+' before one hexadecimal digit included) to its byte, '+' to a space; a
// '%' with fewer than two characters after it stays. None for two characters that are no
// hexadecimal number.
std::optional<std::string> percent_decode(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (std::size_t k = 0; k < payload.size(); ++k) {
    const char c = payload[k];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && payload.size() - k >= 3) {
      const char first = payload[k + 1];
      const int low = hex_value(payload[k + 2]);
      const int high = first == '+' ? 0 : hex_value(first);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      k += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text of a data URL's payload, when its media type (or the file name) says text and the
// payload decodes to UTF-8.
std::optional<std::string> data_url_text(std::string_view header, std::string_view payload,
                                         const std::optional<std::string>& filename) {
  // The header is what stands between "data:" and the comma. For "text/csv;base64" the media type
  // is "text/csv", and the loop then checks the pieces after each ';', here just "base64". With no
  // ';' at all, the whole header is the media type and the loop does not run.
  std::string_view media_type = header.substr(0, header.find(';'));
  bool base64 = false;
  for (std::size_t at = header.find(';'); at != std::string_view::npos;) {
    const std::size_t next = header.find(';', at + 1);
    const std::string_view piece = header.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (text::ascii_lower(piece) == "base64") base64 = true;
    at = next;
  }
  // A data URL without a media type means text/plain by its standard, so "data:,hi" passes the
  // text check even without a file name.
  if (media_type.empty()) media_type = "text/plain";
  if (!is_text_file(media_type, filename)) return std::nullopt;
  auto decoded = base64 ? text::decode_base64(payload) : percent_decode(payload);
  // A media type or extension is only a claim. Content that fails to decode or is not UTF-8 gives
  // none, and the file part then stays unconverted.
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// The text part that replaces a text file part, when the part is one.
std::optional<Json> file_part_as_text(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kFileMembers{"file", "file_data", "fileData",
                                                                "filename"};
  // Any one of the file members marks a file part, so parts with a missing or different "type" are
  // recognised too.
  const bool file_part =
      string_member_is(part, "type", "input_file") || string_member_is(part, "type", "file") ||
      std::any_of(kFileMembers.begin(), kFileMembers.end(),
                  [&](std::string_view key) { return json::find_member(part, key) != nullptr; });
  if (!file_part) return std::nullopt;
  const Json* nested = json::find_member(part, "file");
  // "file" may also hold something other than an object; it is then ignored as a source of
  // members.
  if (nested != nullptr && !nested->is_object()) nested = nullptr;
  const auto filename = file_text_member(part, nested, {"filename", "name"});
  const auto media_type = file_text_member(part, nested, {"media_type", "mime_type", "mime"});
  const auto data = file_text_member(part, nested, {"file_data", "fileData", "data"});
  if (!data) return std::nullopt;
  const std::string_view value = *data;
  // The content behind a link is not in the request, so there is no text to put in.
  if (value.starts_with("http://") || value.starts_with("https://")) return std::nullopt;
  std::optional<std::string> text;
  if (const auto comma = value.find(',');
      value.starts_with("data:") && comma != std::string_view::npos) {
    // With "data:text/csv;base64,eA==" the comma is at 20, so the header is the 15 characters from
    // 5 on, "text/csv;base64", and the payload is "eA==", which decodes to "x". For a file named
    // "a.csv" the part's text becomes "Attached file: a.csv\n\nx".
    text = data_url_text(value.substr(5, comma - 5), value.substr(comma + 1), filename);
  } else if (is_text_file(media_type, filename)) {
    text = *data;
  }
  if (!text) return std::nullopt;
  Json converted = Json::object();
  converted["type"] = "text";
  converted["text"] = "Attached file: " + filename.value_or("attachment") + "\n\n" + *text;
  return converted;
}

void convert_file_parts(Json& body) {
  Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (auto& message : *messages) {
    Json* content = json::find_member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (auto& part : *content) {
      // The whole part is replaced, so its other members go with it.
      if (auto converted = file_part_as_text(part)) part = std::move(*converted);
    }
  }
}

// Whether the tool choice forces a function named by a non-blank string.
bool forces_function(const Json& choice) {
  if (!choice.is_object() || !string_member_is(choice, "type", "function")) return false;
  const Json* function = json::find_member(choice, "function");
  const Json* name = nullptr;
  if (function != nullptr && function->is_object()) name = json::find_member(*function, "name");
  // The flat name is consulted only when the nested object has no "name" member; a nested name
  // that is blank or no string is not made up for by a flat one.
  if (name == nullptr) name = json::find_member(choice, "name");
  return name != nullptr && name->is_string() &&
         !text::trim_unicode_whitespace(name->get_ref<const std::string&>()).empty();
}

bool is_thinking_model(const Json* model) {
  if (model == nullptr || !model->is_string()) return false;
  // " Qwen3.5-Plus " becomes "qwen3.5-plus" and matches the prefix "qwen3.5".
  const std::string name =
      text::ascii_lower(text::trim_unicode_whitespace(model->get_ref<const std::string&>()));
  if (name.empty()) return false;
  return contains(kThinkingModels, name) ||
         std::any_of(kThinkingModelPrefixes.begin(), kThinkingModelPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

bool is_text_file(std::optional<std::string_view> media_type,
                  std::optional<std::string_view> filename) {
  // A media type can only confirm text, not rule it out: "application/octet-stream" with the name
  // "a.py" still counts, by its extension. Parameters are cut off first, so "Text/CSV;
  // charset=utf-8" is compared as "text/csv".
  if (media_type) {
    const std::string type = text::ascii_lower(
        text::trim_unicode_whitespace(media_type->substr(0, media_type->find(';'))));
    if (type.starts_with("text/") || contains(kTextMediaTypes, type)) return true;
  }
  if (filename) {
    const auto dot = filename->rfind('.');
    // Only the part after the last dot counts, so "a.tar.gz" is checked as "gz". A name without a
    // dot is compared whole.
    const std::string extension =
        text::ascii_lower(dot == std::string_view::npos ? *filename : filename->substr(dot + 1));
    if (contains(kTextExtensions, extension)) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::size_t>> first_function_tool_name(const Json& tools,
                                                                            std::size_t from) {
  if (!tools.is_array()) return std::nullopt;
  for (std::size_t k = from; k < tools.size(); ++k) {
    const Json& tool = tools[k];
    if (!tool.is_object() || !string_member_is(tool, "type", "function")) continue;
    const Json* function = json::find_member(tool, "function");
    if (function == nullptr || !function->is_object()) continue;
    const Json* name = json::find_member(*function, "name");
    if (name == nullptr || !name->is_string()) continue;
    const auto trimmed = text::trim_unicode_whitespace(name->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // The index returned is the one after the match, so passing it back as `from` looks for the
    // next function tool. A match at index 2 returns 3.
    return std::pair{std::string(trimmed), k + 1};
  }
  return std::nullopt;
}

void rewrite_chat_request(bool thinking_enabled, const Json& client_request,
                          Json& upstream_request) {
  convert_file_parts(upstream_request);
  if (!upstream_request.is_object()) return;
  compat::remove_reasoning_members(upstream_request);

  // This pointer reaches into the upstream body, so it is looked up after the reasoning members
  // are removed and is no longer used once set_member changes the object.
  Json* choice = json::find_member(upstream_request, "tool_choice");
  bool forced = choice != nullptr && forces_function(*choice);
  if (choice != nullptr && choice->is_string() &&
      choice->get_ref<const std::string&>() == "required") {
    const Json* tools = json::find_member(upstream_request, "tools");
    auto first = tools != nullptr ? first_function_tool_name(*tools, 0) : std::nullopt;
    // "required" can be narrowed to a named function only when exactly one named function tool
    // exists. The second search starts behind the first match: if it finds another, or the first
    // search found none, the choice becomes "auto".
    if (first && !first_function_tool_name(*tools, first->second)) {
      Json named = Json::object();
      named["type"] = "function";
      named["function"] = Json::object();
      named["function"]["name"] = std::move(first->first);
      *choice = std::move(named);
      forced = true;
    } else {
      *choice = "auto";
    }
  }

  if (!is_thinking_model(json::find_member(upstream_request, "model"))) return;
  bool thinking = thinking_enabled;
  // A forced function outranks everything else. Otherwise an effort in the client's request
  // decides, with an off word meaning no thinking, and thinking_enabled applies only when the
  // client gave no effort. The effort is read from client_request because the upstream body has
  // already been through remove_reasoning_members.
  if (forced) {
    thinking = false;
  } else if (auto effort = compat::client_reasoning_effort(client_request)) {
    thinking = !compat::is_off_word(*effort);
  }
  json::set_member(upstream_request, "enable_thinking", thinking);
}

}  // namespace qb::api_bridge::providers::dashscope
