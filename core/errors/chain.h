#pragma once

// A text error with context: the messages of the steps that failed, the outermost context first
// and the failing operation's own message last ("downloading <url>: HTTP status 404 Not Found
// for <url>"). An operating-system failure keeps its kind in code(); a failure that is only a
// text has an empty code.

#include <string>
#include <system_error>
#include <vector>

#include "core/errors/error.h"

namespace qb::errors {

class ChainError {
 public:
  explicit ChainError(std::string message, std::error_code code = {})
      : chain_{std::move(message)}, code_(code) {}

  // This error as the cause under `context`.
  ChainError with_context(std::string context) &&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first, joined with ": ".
  std::string chained() const;
  // The messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The kind of the innermost I/O error; empty when the failure is only a text.
  std::error_code code() const { return code_; }

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};
static_assert(Error<ChainError>);

// `cause` (any error of the house shape) under `context`: the context, then the cause's whole
// chained text as one message.
template <Error E>
ChainError with_context(std::string context, const E& cause) {
  return ChainError(std::string(cause.chained())).with_context(std::move(context));
}

}  // namespace qb::errors
