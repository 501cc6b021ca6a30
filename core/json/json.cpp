#include "core/json/json.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/json/compact.h"

namespace qb::json {

std::string to_compact(const Json& value) {
  std::string out;
  detail::write_compact(out, value);
  return out;
}

void append_compact(std::string& out, const Json& value) {
  detail::write_compact(out, value);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json object_with_room(std::size_t members) {
  Json out(Json::value_t::object);
  out.get_ptr<Json::object_t*>()->reserve(members);
  return out;
}

void set_member(Json& obj, std::string_view key, Json value) {
  if (obj.is_null()) obj = Json::object();
  auto it = obj.find(key);
  if (it != obj.end()) {
    *it = std::move(value);
  } else {
    obj.emplace(std::string(key), std::move(value));
  }
}

Json& append_member(Json& obj, std::string_view key, Json value) {
  if (obj.is_null()) obj = Json::object();
  if (!obj.is_object()) {
    // No member list to append to: nlohmann's own emplace throws its type_error, as set_member
    // does on such a value.
    obj.emplace(std::string(key), std::move(value));
  }
  std::vector<std::pair<const std::string, Json>>& members = *obj.get_ptr<Json::object_t*>();
  return members
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                    std::forward_as_tuple(std::move(value)))
      .second;
}

void replace_member_at(std::vector<std::pair<const std::string, Json>>& members, std::size_t at,
                       std::string key, Json value) noexcept {
  // Moving a string and a value throws nothing, so no member is left destroyed.
  std::destroy_at(&members[at]);
  std::construct_at(&members[at], std::move(key), std::move(value));
}

bool remove_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  // ordered_json keeps its members in a vector; erasing would shift every later member. Move the
  // last member into the removed slot instead.
  using Members = std::vector<std::pair<const std::string, Json>>;
  Members& members = *obj.get_ptr<Json::object_t*>();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    if (i + 1 != members.size()) {
      std::string last_key = members.back().first;
      Json last_value = std::move(members.back().second);
      members.pop_back();
      replace_member_at(members, i, std::move(last_key), std::move(last_value));
    } else {
      members.pop_back();
    }
    return true;
  }
  return false;
}

const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json* find_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace qb::json
