// What detection reads from found agent CLIs: the output of a version probe and the paths of
// the executables. The input is the probe's output, then (after NUL bytes) a path, its resolved
// path and the program name. Output lines are trimmed, non-blank, single lines of valid UTF-8;
// classification never fails and names a known source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/detection/catalog.h"
#include "core/agents/detection/classify.h"
#include "core/agents/detection/probe.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace detection = agents::detection;

std::string_view next_part(std::string_view& input) {
  const auto split = input.find('\0');
  const std::string_view part = input.substr(0, split);
  input.remove_prefix(split == std::string_view::npos ? input.size() : split + 1);
  return part;
}

bool known_source(std::string_view source) {
  for (std::string_view known : {"npm_managed", "bun_global", "homebrew_formula", "homebrew_cask",
                                 "app_bundled", "npm_global", "native", "path"}) {
    if (source == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const std::string_view output = next_part(input);
  const std::string path(next_part(input));
  const std::string_view real = next_part(input);
  const std::string_view program = input;

  for (const auto& line : detection::output_lines(output)) {
    fuzz::check(!line.empty() && line.find('\n') == std::string::npos &&
                    text::is_valid_utf8(line) && text::trim_unicode_whitespace(line) == line,
                "an output line is one trimmed, non-blank line of UTF-8");
  }

  const std::optional<std::string> realpath =
      real.empty() ? std::nullopt : std::optional<std::string>(real);
  const std::string source = detection::classify_source(path, realpath);
  fuzz::check(known_source(source), "a found executable has a known source");
  (void)detection::under_homebrew_prefix(path, realpath);
  (void)detection::candidate_rank(3, !real.empty(), source, path, realpath);
  static const auto catalog = detection::load_source_catalog();
  fuzz::check(catalog.has_value(), "the embedded source catalog reads");
  for (const auto& [id, spec] : catalog->agents) {
    (void)detection::source_label(spec, source, path, realpath);
  }
  (void)detection::launcher_kind(path);
  if (auto key = detection::launcher_key(path, program)) {
    fuzz::check(detection::launcher_key(path, program) == key, "a launcher key is stable");
  }
  (void)detection::path_within(path, std::string(real));
  for (auto platform : {detection::Platform::Linux, detection::Platform::Windows}) {
    const auto command = detection::version_command(path, program, platform);
    fuzz::check(!command.args.empty() && command.args.back() == program,
                "the version argument comes last");
  }
  return 0;
}
