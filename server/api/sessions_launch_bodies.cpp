/*
 * Decodes the two JSON bodies and the query string of the launch-session endpoints into their
 * records. Body decoders first parse the text into an object, then read it field by field through
 * shared helpers, and stop at the first error. Unknown keys are ignored in bodies and queries
 * alike. Status codes tell the failures apart: 400 for text that is not JSON or a bad query, 422
 * for valid JSON of the wrong shape.
 */
#include "server/api/sessions_launch_bodies.h"

#include <charconv>
#include <map>
#include <utility>

#include "core/json/json.h"

namespace qb::server::api::sessions {

namespace {

constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShape = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQuery = "Failed to deserialize query string: ";

ApiError shape(std::string detail) {
  return ApiError{422, std::string(kShape) + detail};
}

// The parser reports bad text by throwing, and the catch turns that into a 400, so no exception
// reaches the handler. A body of [] parses but is not an object, so it gives 422.
std::expected<json::Json, ApiError> parse_object(std::string_view body) {
  json::Json value;
  try {
    value = json::Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(ApiError{400, std::string(kParse) + e.what()});
  }
  if (!value.is_object()) return std::unexpected(shape("invalid type: expected a JSON object"));
  return value;
}

// The field is required: a missing key and a null both fail, while an empty array is accepted. A
// single item that is not a string rejects the whole list.
std::expected<std::vector<std::string>, ApiError> text_list(const json::Json& object,
                                                            const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(shape("missing field `" + std::string(key) + "`"));
  if (!it->is_array()) return std::unexpected(shape(std::string(key) + ": expected a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(shape(std::string(key) + ": expected a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, ApiError> optional_value(const json::Json& object,
                                                         const char* key) {
  const auto it = object.find(key);
  // An absent key and an explicit null mean the same: no value, and no error.
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::unexpected(shape(std::string(key) + ": expected a boolean"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Negative numbers and numbers written with a fraction, such as -1 or 5.0, are rejected here
    // instead of being converted.
    if (!it->is_number_unsigned())
      return std::unexpected(shape(std::string(key) + ": expected an unsigned integer"));
  } else {
    if (!it->is_string()) return std::unexpected(shape(std::string(key) + ": expected a string"));
  }
  // The type was checked above, so this conversion does not meet a value of another kind.
  return std::optional<T>(it->get<T>());
}

}  // namespace

std::expected<LaunchSessionsBatchBody, ApiError> decode_batch_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  LaunchSessionsBatchBody out;
  // Fields are read in a fixed order, so a body with several mistakes reports only the first,
  // starting with agent_ids.
  auto agents = text_list(*object, "agent_ids");
  if (!agents) return std::unexpected(std::move(agents.error()));
  auto paths = text_list(*object, "workspace_paths");
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto archived = optional_value<bool>(*object, "include_archived");
  if (!archived) return std::unexpected(std::move(archived.error()));
  auto limit = optional_value<std::uint64_t>(*object, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  out.agent_ids = std::move(*agents);
  out.workspace_paths = std::move(*paths);
  out.include_archived = *archived;
  out.limit = *limit;
  return out;
}

std::expected<LaunchSessionArchiveBody, ApiError> decode_archive_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto path = optional_value<std::string>(*object, "workspace_path");
  if (!path) return std::unexpected(std::move(path.error()));
  return LaunchSessionArchiveBody{.workspace_path = std::move(*path)};
}

std::expected<LaunchSessionListQuery, ApiError> decode_list_query(
    const web_server::Request& request) {
  LaunchSessionListQuery out;
  // Known keys are gathered first so that a repeated one is caught before any value is
  // interpreted. Other keys are skipped earlier and may repeat.
  std::map<std::string, std::string, std::less<>> seen;
  for (auto& [key, value] : request.query_params()) {
    if (key != "workspace_path" && key != "include_archived" && key != "limit") continue;
    if (!seen.emplace(key, value).second)
      return std::unexpected(ApiError{400, std::string(kQuery) + "duplicate field `" + key + "`"});
  }
  if (auto it = seen.find("workspace_path"); it != seen.end()) out.workspace_path = it->second;
  if (auto it = seen.find("include_archived"); it != seen.end()) {
    // Only these two lower-case words count; "True", "1" and an empty value are all 400.
    if (it->second != "true" && it->second != "false")
      return std::unexpected(ApiError{
          400,
          std::string(kQuery) + "include_archived: provided string was not `true` or `false`"});
    out.include_archived = it->second == "true";
  }
  if (auto it = seen.find("limit"); it != seen.end()) {
    std::uint64_t value = 0;
    const auto& text = it->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits. For "10x" the parse yields 10 but stops at the x, so the end
    // check rejects it; "-1" and "+5" fail at their first character. A number too large for 64
    // bits sets ec and gets the same message.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
      return std::unexpected(
          ApiError{400, std::string(kQuery) + "limit: invalid digit found in string"});
    out.limit = value;
  }
  return out;
}

}  // namespace qb::server::api::sessions
