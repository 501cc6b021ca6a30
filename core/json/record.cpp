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

}  // namespace qb::json::detail
