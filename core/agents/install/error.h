#pragma once

// The error of the install steps: a chain of messages, the outermost context first and the
// failing operation's own message last. An I/O failure keeps its kind in `code()`; a failure
// that is only a text has an empty code.

#include <string>
#include <system_error>
#include <vector>

#include "core/errors/error.h"

namespace qb::agents::install {

class InstallError {
 public:
  explicit InstallError(std::string message, std::error_code code = {})
      : chain_{std::move(message)}, code_(code) {}

  // An I/O error: the operating system's text for `code`, keeping the kind.
  static InstallError io(std::error_code code);

  // This error as the cause under `context`.
  InstallError with_context(std::string context) &&;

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
static_assert(errors::Error<InstallError>);

}  // namespace qb::agents::install
