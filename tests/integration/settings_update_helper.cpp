// Applies settings updates in a loop: each one increments "counter" and adds "<tag>_<i>"; with a
// third argument, update i also sets that key to i (a key of an older release brought back each
// time gives a configuration migration something to rewrite again and again).
// Usage: settings_update_helper <tag> <count> [<key>]   (count 0: until killed)
// Prints "started" first and "done" at the end. The data directory comes from QUILLBAY_DATA_DIR.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config/settings_update.h"
#include "core/json/json.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string tag = argv[1];
  const std::string also = argc == 4 ? argv[3] : "";
  const long count = std::strtol(argv[2], nullptr, 10);
  std::printf("started\n");
  std::fflush(stdout);
  for (long i = 0; count == 0 || i < count; ++i) {
    auto updated = qb::config::update_settings_json(
        [&](qb::json::Json& doc) -> std::expected<void, std::string> {
          const auto* counter = qb::json::find_member(doc, "counter");
          const std::int64_t next =
              counter && counter->is_number_integer() ? counter->get<std::int64_t>() + 1 : 1;
          qb::json::set_member(doc, "counter", next);
          qb::json::set_member(doc, tag + "_" + std::to_string(i), i);
          if (!also.empty()) qb::json::set_member(doc, also, i);
          return {};
        });
    if (!updated) {
      std::fprintf(stderr, "update failed: %s\n", updated.error().c_str());
      return 1;
    }
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
