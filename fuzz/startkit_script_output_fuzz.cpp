// The line a startkit detect or install script prints: standard output and standard error (the
// input split at its first NUL byte). A line that reads writes back as a line that reads to the
// same record; a failure is one of the runner's two texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/record.h"
#include "core/startkit/reports.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view out = text.substr(0, nul);
  const std::string_view err = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  const std::vector<std::string> keys = {"token", "api_key", "secret", "password"};
  auto output = startkit::parse_script_output(out, err, keys);
  if (!output) {
    const std::string& message = output.error().message();
    fuzz::check(message.starts_with("parsing script JSON: ") ||
                    message.starts_with("script did not emit JSON"),
                "a failure names the chosen line or the missing JSON");
    return 0;
  }
  const std::string line = json::write_record_compact(*output);
  auto again = startkit::parse_script_output("log line\n" + line + "\n", "", keys);
  fuzz::check(again.has_value(), "a written output line reads");
  fuzz::check(json::write_record_compact(*again) == line, "a written output line reads the same");
  return 0;
}
