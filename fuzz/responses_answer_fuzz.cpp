// Responses upstream answers, whole and streamed in chunks of any size, decoded into neutral
// events and written for clients of every kind (see translation_fuzz.h).

#include <cstddef>
#include <cstdint>

#include "fuzz/translation_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::fuzz::translation::run_answer(qb::api_bridge::neutral::ApiType::OpenAiResponses, data, size);
  return 0;
}
