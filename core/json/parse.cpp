#include "core/json/parse.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/reader.h"

namespace qb::json {
namespace {

// Members an object may have before its keys are looked up in a hash index rather than by a
// linear search through them.
constexpr std::size_t kIndexFrom = 32;

// nlohmann's SAX events built into a document, like its own DOM builder, with the nesting limit
// checked as each array or object opens: parsing stops there, before the value grows deeper.
//
// Its DOM builder finds each key of an object by a linear search through the members before it
// (an insertion-ordered object is a vector), so one object of n members costs n²/2 string
// comparisons: a megabyte of distinct keys takes most of a minute. Large objects get an index
// here instead.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(Json(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name) {
    // A repeated key keeps its first place; its last value wins.
    Open& top = open_.back();
    // An insertion-ordered object is a vector of members underneath; its own operator[] and
    // emplace search by key.
    std::vector<std::pair<const std::string, Json>>& members =
        *top.value->get_ptr<Json::object_t*>();
    if (!top.index && members.size() < kIndexFrom) {
      member_ = &(*top.value)[std::move(name)];
      return true;
    }
    if (!top.index) {
      top.index = std::make_unique<Index>();
      for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
    }
    const auto [at, added] = top.index->try_emplace(name, members.size());
    if (!added) {
      member_ = &members[at->second].second;
      return true;
    }
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  std::string& error() { return error_; }

 private:
  using Index = std::unordered_map<std::string, std::size_t>;

  // An array or object being filled, with the positions of its members once it is large.
  struct Open {
    Json* value;
    std::unique_ptr<Index> index;
  };

  // Places a value where the parser stands: the root, the next element of the innermost open
  // array, or the member of the innermost open object whose key came last.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json&& container) {
    if (open_.size() + 1 >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // Only the innermost open container grows, so the pointers held here stay valid.
    open_.push_back(Open{put(std::move(container)), nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

// The offset of the bracket that opens level kMaxDepth. Only called once the parser has
// stopped there, so everything before it is well-formed JSON.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text) {
  Builder builder;
  if (Json::sax_parse(text, &builder)) return std::move(builder.root());
  if (builder.too_deep()) {
    return std::unexpected(
        ParseError{ParseError::Kind::TooDeep,
                   detail::positioned("recursion limit exceeded", text, too_deep_offset(text), true)
                       .message()});
  }
  return std::unexpected(ParseError{ParseError::Kind::Syntax, std::move(builder.error())});
}

std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  // Containers still to look into, with their own level.
  std::vector<std::pair<const Json*, std::size_t>> todo;
  auto visit = [&](const Json& v, std::size_t level) {
    if (!v.is_structured()) return;
    deepest = std::max(deepest, level);
    todo.emplace_back(&v, level);
  };
  visit(value, 1);
  while (!todo.empty()) {
    const auto [container, level] = todo.back();
    todo.pop_back();
    if (container->is_array()) {
      for (const Json& element : *container->get_ptr<const Json::array_t*>())
        visit(element, level + 1);
    } else {
      for (const auto& member : *container->get_ptr<const Json::object_t*>())
        visit(member.second, level + 1);
    }
  }
  return deepest;
}

}  // namespace qb::json
