#include "core/util/constant_time.h"

#include <cstddef>

namespace qb::util {

bool constant_time_eq(std::string_view expected, std::string_view presented) {
  if (expected.size() != presented.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    acc |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(presented[i]);
  }
  // Keeps the compiler from cutting the loop short.
  return static_cast<volatile unsigned char&>(acc) == 0;
}

}  // namespace qb::util
