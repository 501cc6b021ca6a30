#pragma once

// Cutting a stream body into chunks for the tests of the readers fed chunks of any split: the
// offsets at which a body is cut, ascending.

#include <cstddef>
#include <random>
#include <string_view>
#include <vector>

namespace qb::api_bridge::sse::testing {

// A cut after every byte.
inline std::vector<std::size_t> every_byte(std::string_view body) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return cuts;
}

// Cuts at random distances of 1 to `longest` bytes.
inline std::vector<std::size_t> random_cuts(std::string_view body, std::mt19937& rng,
                                            std::size_t longest) {
  std::vector<std::size_t> cuts;
  std::uniform_int_distribution<std::size_t> step(1, longest);
  for (std::size_t at = step(rng); at < body.size(); at += step(rng)) cuts.push_back(at);
  return cuts;
}

}  // namespace qb::api_bridge::sse::testing
