#include "core/json/document_reader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qb::json {
namespace {

using detail::Doc;
using detail::Node;
using detail::NodeKind;

// Members an object may have before its keys are found through a hash index rather than by a
// linear search, so that one object of many distinct keys does not cost n² comparisons.
constexpr std::uint32_t kIndexFrom = 32;

Json build(const Doc& doc, std::uint32_t idx) {
  const Node& n = doc.nodes[idx];
  switch (n.kind) {
    case NodeKind::Null:
      return nullptr;
    case NodeKind::False:
      return false;
    case NodeKind::True:
      return true;
    case NodeKind::UInt:
      return n.u;
    case NodeKind::Int:
      return n.i;
    case NodeKind::Float:
      return n.f;
    case NodeKind::String: {
      Json out(Json::value_t::string);
      out.get_ptr<std::string*>()->assign(doc.str(n));
      return out;
    }
    case NodeKind::Array: {
      Json out = Json::array();
      auto& elements = *out.get_ptr<Json::array_t*>();
      elements.reserve(n.size);
      for (std::uint32_t k = 0, e = idx + 1; k < n.size; ++k, e = doc.nodes[e].end)
        elements.push_back(build(doc, e));
      return out;
    }
    case NodeKind::Object: {
      Json out = Json::object();
      // An insertion-ordered object is a vector of members underneath.
      std::vector<std::pair<const std::string, Json>>& members = *out.get_ptr<Json::object_t*>();
      members.reserve(n.size);
      std::unordered_map<std::string_view, std::size_t> index;
      for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = doc.next_member(m)) {
        const std::string_view key = doc.str(m);
        // A repeated key keeps its first place and takes its last value.
        std::size_t at = members.size();
        if (n.size < kIndexFrom) {
          for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == key) {
              at = i;
              break;
            }
          }
        } else {
          // The views point into the document, which outlives this call.
          at = index.try_emplace(key, members.size()).first->second;
        }
        if (at < members.size()) {
          members[at].second = build(doc, m + 1);
        } else {
          members.emplace_back(std::string(key), build(doc, m + 1));
        }
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<Json, ParseError> DocumentReader::parse(std::string_view text) {
  doc_.clear();
  // The node tree holds offsets and sizes in 32 bits.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ParseError{ParseError::Kind::Syntax, "document too large"});
  }
  ReadError error;
  if (!detail::parse_document(text, doc_, nullptr, error)) {
    const bool too_deep = error.text.starts_with("recursion limit exceeded");
    return std::unexpected(ParseError{
        too_deep ? ParseError::Kind::TooDeep : ParseError::Kind::Syntax, std::move(error.text)});
  }
  if (auto trailing = detail::trailing_error(doc_)) {
    return std::unexpected(ParseError{ParseError::Kind::Syntax, std::move(trailing->text)});
  }
  if (doc_.nodes.empty()) return Json();
  return build(doc_, 0);
}

}  // namespace qb::json
