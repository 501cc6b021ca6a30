#pragma once

// Output block numbers of the stream fix-ups that split or merge upstream blocks: numbers are
// handed out in the order blocks are emitted, and an upstream block that passes through keeps
// the number it got at its start.

#include <cstdint>
#include <map>

namespace qb::api_bridge::providers::renumber {

using Remap = std::map<std::uint64_t, std::uint64_t>;

// The output number of the upstream block starting at `upstream`: the one it already has, else
// the next free one.
inline std::uint64_t assign(Remap& remap, std::uint64_t& next_index, std::uint64_t upstream) {
  auto [slot, added] = remap.try_emplace(upstream, next_index);
  if (added) ++next_index;
  return slot->second;
}

// The output number of a block of the upstream, or `upstream` itself when it has none.
inline std::uint64_t mapped(const Remap& remap, std::uint64_t upstream) {
  auto found = remap.find(upstream);
  return found == remap.end() ? upstream : found->second;
}

}  // namespace qb::api_bridge::providers::renumber
