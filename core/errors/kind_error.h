#pragma once

// An error that is one of the kinds an enum names, with its text: the shape of the errors whose
// callers branch on what went wrong and otherwise report the text.
//
//   enum class OwnerFailure { Gone, NoReply };
//   using OwnerError = errors::KindError<OwnerFailure>;  // OwnerError::Kind::Gone
//
// Each enum makes its own error type.

#include <string>
#include <type_traits>
#include <utility>

#include "core/errors/error.h"

namespace qb::errors {

template <class K>
requires std::is_enum_v<K>
class KindError {
 public:
  using Kind = K;
  KindError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const std::string& chained() const { return text_; }
  bool operator==(const KindError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace qb::errors
