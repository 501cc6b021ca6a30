#include "core/json/record.h"

namespace qb::json::detail {
namespace {

// One reusable document per thread; a nested read on the same thread (a codec that reads another
// text) gets a fresh document instead.
thread_local Doc t_doc;
thread_local bool t_doc_in_use = false;

}  // namespace

DocLease::DocLease() : pooled_(!t_doc_in_use) {
  if (pooled_) {
    t_doc_in_use = true;
    doc_ = &t_doc;
  } else {
    doc_ = new Doc();
  }
}

DocLease::~DocLease() {
  if (pooled_) {
    t_doc_in_use = false;
    // Keep the buffers for the next read unless one huge text grew them far beyond a line.
    constexpr std::size_t kKeepNodes = std::size_t{1} << 16;
    if (doc_->nodes.capacity() > kKeepNodes) doc_->nodes = {};
    if (doc_->scratch.capacity() > kKeepNodes * 16) doc_->scratch = {};
    doc_->text = {};
  } else {
    delete doc_;
  }
}

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past a string, number or literal that starts at `i`.
std::size_t skip_scalar(std::string_view text, std::size_t i) {
  if (text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !is_ws(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
         text[i] != ':') {
    ++i;
  }
  return i;
}

// The offset just past the value that starts at `i`.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (text[i] != '{' && text[i] != '[') return skip_scalar(text, i);
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_scalar(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

// The offset just past node `target` of a parsed text: the nodes stand in document order
// (containers, member keys and values alike), so the n-th value that starts is node n.
std::size_t node_end(std::string_view text, std::uint32_t target) {
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_ws(c) || c == ',' || c == ':' || c == ']' || c == '}') {
      ++i;
      continue;
    }
    if (count == target) return skip_value(text, i);
    ++count;
    i = (c == '{' || c == '[') ? i + 1 : skip_scalar(text, i);
  }
  return text.size();
}

}  // namespace

TracedReadError traced_record_error(const Doc& doc, const std::vector<PathStep>& trail,
                                    std::string message) {
  std::string path;
  for (const auto& step : trail) {
    if (step.element) {
      path += "[" + std::to_string(step.index) + "]";
    } else {
      if (!path.empty()) path += '.';
      path += step.key;
    }
  }
  if (!path.empty()) message = path + ": " + message;
  const std::uint32_t node = trail.empty() ? 0 : trail.back().node;
  return TracedReadError{ReadStage::Record,
                         positioned(std::move(message), doc.text, node_end(doc.text, node), false)};
}

}  // namespace qb::json::detail
