// Replaces a file over and over with self-checking payloads of rising versions, until killed.
// Usage: atomic_write_helper <target> <first version>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fs/atomic.h"
#include "tests/integration/payload.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path target = argv[1];
  std::uint64_t version = std::strtoull(argv[2], nullptr, 10);
  std::string payload = qb::testing::make_payload(version);
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) {
    if (auto written = qb::fs::write_atomic(target, payload); !written) {
      std::fprintf(stderr, "%s\n", written.error().chained().c_str());
      return 1;
    }
    payload = qb::testing::make_payload(++version);
  }
}
