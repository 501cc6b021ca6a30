#pragma once

// The page's file and folder picker: the request a page of the window sends to the message
// handler "qbPicker" and the answer it gets back. A request is an object with the optional
// members `directory` and `multiple` (booleans), `title` and `defaultPath` (texts) and `filters`
// (a list of {name, extensions}); the answer is null when the user cancelled, the chosen path,
// or the list of chosen paths when `multiple` is set.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop::shell {

// The name of the page's message handler.
inline constexpr std::string_view kPickerHandler = "qbPicker";

struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the leading dot
  bool operator==(const PickFilter&) const = default;
};

struct PickRequest {
  bool directory = false;
  bool multiple = false;  // never with `directory`
  std::string title;      // the default title when the page gave none
  std::string default_path;
  std::vector<PickFilter> filters;
  bool operator==(const PickRequest&) const = default;
};

// The request in the JSON text the page sent; an error text names the member that is wrong.
std::expected<PickRequest, std::string> parse_pick_request(std::string_view json_text);

// The JSON text of the answer for the chosen `paths` (none: cancelled).
std::string pick_answer(const PickRequest& request, const std::vector<std::string>& paths);

}  // namespace qb::desktop::shell
