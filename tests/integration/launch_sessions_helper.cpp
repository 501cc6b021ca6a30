// Writes the session stores of the data directory (QUILLBAY_DATA_DIR) in a loop.
// Usage: launch_sessions_helper record|archive|unarchive <first index> <count, 0 = until killed>
//   record:    records launch "L<i>" with session "s<i>"
//   archive:   archives session "s<i>" of agent "claude"
//   unarchive: unarchives session "s<i>" of agent "claude"
// Prints "started" before the first write, "wrote" after it and "done" after the last.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view mode = argv[1];
  const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  std::printf("started\n");
  std::fflush(stdout);
  for (std::uint64_t i = first; count == 0 || i < first + count; ++i) {
    const std::string session = "s" + std::to_string(i);
    std::expected<void, std::string> result;
    if (mode == "record") {
      result = qb::launch_sessions::record_observed_session("L" + std::to_string(i), "claude",
                                                            "work", "/src/web", session, "mcp");
    } else if (mode == "archive") {
      result = qb::launch_sessions::add_archived_session("claude", "/src/web", session);
    } else if (mode == "unarchive") {
      result = qb::launch_sessions::remove_archived_session("claude", "/src/web", session);
    } else {
      return 2;
    }
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    if (i == first) {
      std::printf("wrote\n");
      std::fflush(stdout);
    }
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
