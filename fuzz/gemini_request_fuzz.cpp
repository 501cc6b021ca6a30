// Gemini generateContent client request bodies: decoded into the neutral request and written as the
// upstream body of every kind (see translation_fuzz.h).

#include <cstddef>
#include <cstdint>

#include "fuzz/translation_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::fuzz::translation::run_request(qb::api_bridge::neutral::ApiType::Gemini,
                                     qb::fuzz::as_text(data, size));
  return 0;
}
