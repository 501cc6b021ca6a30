// Works on the profile store in a loop: each round creates its own profile "<tag>-<i>" and adds
// the credential "<tag>_<i>" to the shared profile "shared" through an update.
// Usage: profile_store_helper <tag> <count>
// Prints "started" first and "done" at the end. The data directory comes from QUILLBAY_DATA_DIR.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/profiles/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string tag = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  std::printf("started\n");
  std::fflush(stdout);
  for (long i = 0; i < count; ++i) {
    qb::profiles::ProfileDef profile;
    profile.id = tag + "-" + std::to_string(i);
    profile.label = profile.id;
    profile.provider = "deepseek";
    profile.api_configs["openai-chat"].enabled = true;
    if (auto created = qb::profiles::create_profile(profile); !created) {
      std::fprintf(stderr, "create failed: %s\n", created.error().message().c_str());
      return 1;
    }
    const std::string key = tag + "_" + std::to_string(i);
    auto updated = qb::profiles::update_profile(
        "shared", [&](qb::profiles::ProfileDef& shared) -> std::expected<void, std::string> {
          shared.credentials[key] = "v";
          return {};
        });
    if (!updated || !*updated) {
      std::fprintf(stderr, "update failed: %s\n",
                   updated ? "no profile" : updated.error().message().c_str());
      return 1;
    }
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
