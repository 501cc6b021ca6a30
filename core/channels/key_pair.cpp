/*
 * Joins a route's two parts in one string, reserved up front; the 1 counts the colon.
 */
#include "core/channels/key_pair.h"

namespace qb::channels::key_pair {

std::string to_string(const workspace::threads::attachment::RouteKey& route) {
  std::string text;
  text.reserve(route.channel_kind.size() + 1 + route.chat_id.size());
  text.append(route.channel_kind).append(":").append(route.chat_id);
  return text;
}

}  // namespace qb::channels::key_pair
