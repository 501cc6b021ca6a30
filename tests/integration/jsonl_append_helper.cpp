// Appends large records to a JSONL log without end, until killed.
// Usage: jsonl_append_helper <log> <text bytes> <first seq>
// Records have seq first, first+1, ... (all of the same number of digits keeps lines equally long).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/storage/jsonl.h"
#include "tests/integration/log_record.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path log = argv[1];
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  std::uint64_t seq = std::strtoull(argv[3], nullptr, 10);
  std::printf("started\n");
  std::fflush(stdout);
  for (;; ++seq) {
    const qb::testing::LogRecord record{seq, std::string(bytes, static_cast<char>('a' + seq % 26))};
    if (auto appended = qb::storage::jsonl::append_event(log, record); !appended) {
      std::fprintf(stderr, "%s\n", appended.error().message().c_str());
      return 1;
    }
  }
}
