#pragma once

// The scrollback of a pseudo-terminal session: the newest `max_len` bytes of its output.
//
// Bytes are kept in a ring: an append costs work proportional to the chunk only, however full
// the buffer is; snapshot() copies the kept bytes once, oldest first. Not synchronised; the
// session guards it with a mutex.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::pty {

class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultMaxLen = 2 * 1024 * 1024;

  explicit OutputBuffer(std::size_t max_len = kDefaultMaxLen);

  // Appends `chunk`; the oldest bytes beyond max_len are dropped, cut at a byte position.
  void append(std::string_view chunk);
  // The kept bytes in output order.
  std::string snapshot() const;

  std::size_t size() const { return bytes_.size(); }
  std::size_t max_len() const { return max_len_; }

 private:
  std::size_t max_len_;
  std::string bytes_;     // grows to max_len_, then stays that size as a ring
  std::size_t head_ = 0;  // once full: index of the oldest byte (and of the next write)
  bool full_ = false;
};

}  // namespace qb::pty
