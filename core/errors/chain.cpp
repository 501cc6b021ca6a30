/*
 * Adds each new context at the front of the message list, so joining it reads from outermost to
 * innermost.
 */
#include "core/errors/chain.h"

namespace qb::errors {

ChainError ChainError::with_context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string ChainError::chained() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace qb::errors
