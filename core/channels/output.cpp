/*
 * Finds the one route of an output, whichever kind it holds.
 */
#include "core/channels/output.h"

#include <concepts>

namespace qb::channels {

const RouteKey& ChannelOutput::route() const {
  return std::visit(
      [](const auto& k) -> const RouteKey& {
        // Kinds that can answer a message keep their route inside `target`.
        if constexpr (requires { k.target; }) {
          return k.target.route;
        } else {
          return k.route;
        }
      },
      kind);
}

}  // namespace qb::channels
