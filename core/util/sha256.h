#pragma once

// SHA-256 digests as 64 lower-case hexadecimal digits, of a whole text or of bytes that arrive
// piece by piece.

#include <memory>
#include <string>
#include <string_view>

namespace qb::util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Adds the next bytes.
  void update(std::string_view bytes);
  // The digest of every byte added so far. The object starts over afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace qb::util
