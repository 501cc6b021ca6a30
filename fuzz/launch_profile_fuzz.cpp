// The launcher's launch profile file, written by another program: the bytes are read as the
// launcher reads the file (byte-order mark, strict record, version check). A profile that reads
// must name an agent, carry version 1 and keep only valid environment maps; a refusal names the
// file in its first message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "launcher/launch_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  const std::string_view path = "/profiles/4f2a.json";
  auto profile = launcher::launch_profile::parse_text(fuzz::as_text(data, size), path);
  if (profile) {
    fuzz::check(profile->schema_version == 1u, "a read profile has version 1");
    fuzz::check(!profile->id.has_value(), "the file's own id is not carried on");
    fuzz::check(profile->profile_id.has_value(), "the file stem is the last choice of profile id");
    if (profile->terminal) {
      const auto name = launcher::launch_terminal_name(*profile->terminal);
      fuzz::check(launcher::terminal_from_name(name) == profile->terminal,
                  "a kind reads back from its name");
    }
  } else {
    const std::string& message = profile.error().message();
    fuzz::check(
        message.ends_with(path) || message.starts_with("unsupported launch profile schemaVersion "),
        "a refusal names the file or the version");
  }
  return 0;
}
