#include "core/pty/output_buffer.h"

#include <algorithm>

namespace qb::pty {

OutputBuffer::OutputBuffer(std::size_t max_len) : max_len_(max_len) {}

void OutputBuffer::append(std::string_view chunk) {
  if (max_len_ == 0) return;
  if (chunk.size() >= max_len_) {
    // The chunk alone fills the buffer: keep its tail.
    bytes_.assign(chunk.substr(chunk.size() - max_len_));
    head_ = 0;
    full_ = true;
    return;
  }
  if (!full_) {
    std::size_t room = max_len_ - bytes_.size();
    std::size_t take = std::min(room, chunk.size());
    bytes_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (bytes_.size() < max_len_) return;
    full_ = true;
    head_ = 0;
  }
  // Overwrite the oldest bytes, wrapping at the end of the ring.
  while (!chunk.empty()) {
    std::size_t n = std::min(chunk.size(), max_len_ - head_);
    bytes_.replace(head_, n, chunk.substr(0, n));
    chunk.remove_prefix(n);
    head_ = (head_ + n) % max_len_;
  }
}

std::string OutputBuffer::snapshot() const {
  if (!full_ || head_ == 0) return bytes_;
  std::string out;
  out.reserve(bytes_.size());
  out.append(bytes_, head_, std::string::npos);
  out.append(bytes_, 0, head_);
  return out;
}

}  // namespace qb::pty
