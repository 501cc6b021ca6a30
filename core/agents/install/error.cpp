/*
 * Builds install errors as a chain of messages, outermost first: with_context puts its text in
 * front and chained joins them, as in "context: cause".
 */
#include "core/agents/install/error.h"

#include "core/platform/error.h"

namespace qb::agents::install {

InstallError InstallError::io(std::error_code code) {
  return InstallError(platform::os_error_text(code), code);
}

// Callable only on an rvalue, because the error is changed in place and moved out.
InstallError InstallError::with_context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string InstallError::chained() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace qb::agents::install
