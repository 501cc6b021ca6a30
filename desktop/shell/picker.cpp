#include "desktop/shell/picker.h"

#include "core/json/json.h"
#include "core/json/parse.h"

namespace qb::desktop::shell {

namespace {

std::unexpected<std::string> invalid(std::string_view member) {
  return std::unexpected("invalid picker request: " + std::string(member));
}

// The member `key` when it is present and not null.
const json::Json* given(const json::Json& root, std::string_view key) {
  const auto* value = json::find_member(root, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

std::expected<std::vector<PickFilter>, std::string> read_filters(const json::Json& list) {
  if (!list.is_array()) return invalid("filters");
  std::vector<PickFilter> filters;
  for (const auto& entry : list) {
    const auto* name = entry.is_object() ? given(entry, "name") : nullptr;
    const auto* extensions = entry.is_object() ? given(entry, "extensions") : nullptr;
    if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array())
      return invalid("filters");
    PickFilter filter{name->get<std::string>(), {}};
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return invalid("filters");
      auto text = extension.get<std::string>();
      if (text.starts_with('.')) text.erase(0, 1);
      if (text.empty() || text.find_first_of("/\\") != std::string::npos) return invalid("filters");
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

std::expected<PickRequest, std::string> parse_pick_request(std::string_view json_text) {
  auto root = json::parse(json_text);
  if (!root || !root->is_object()) return std::unexpected("invalid picker request: not an object");
  PickRequest request;
  for (const auto& [key, flag] :
       {std::pair{"directory", &request.directory}, std::pair{"multiple", &request.multiple}}) {
    if (const auto* value = given(*root, key)) {
      if (!value->is_boolean()) return invalid(key);
      *flag = value->get<bool>();
    }
  }
  for (const auto& [key, text] :
       {std::pair{"title", &request.title}, std::pair{"defaultPath", &request.default_path}}) {
    if (const auto* value = given(*root, key)) {
      if (!value->is_string()) return invalid(key);
      *text = value->get<std::string>();
    }
  }
  if (const auto* value = given(*root, "filters")) {
    auto filters = read_filters(*value);
    if (!filters) return std::unexpected(filters.error());
    request.filters = std::move(*filters);
  }
  if (request.directory) {
    request.multiple = false;
    request.filters.clear();
  }
  if (request.title.empty())
    request.title = request.directory  ? "Choose a folder"
                    : request.multiple ? "Choose files"
                                       : "Choose a file";
  return request;
}

std::string pick_answer(const PickRequest& request, const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  if (!request.multiple) return json::to_compact(json::Json(paths.front()));
  json::Json list = json::Json::array();
  for (const auto& path : paths) list.push_back(path);
  return json::to_compact(list);
}

}  // namespace qb::desktop::shell
