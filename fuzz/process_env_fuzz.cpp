// The outside texts of the child environment: the input is an environment file (the
// /etc/environment form), a NUL byte, the output of a login shell and, after a second NUL byte,
// the program's own PATH. The file's variables, the shell's answer and the merged login PATH
// must keep their promises: names without line ends, an answer without the marks around it,
// a merge that finds every piece it was given and does not change when merged again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/search_path.h"
#include "core/process/env/env.h"
#include "core/process/env/login_path.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
using process::env::EnvMap;

namespace {

std::string_view next_part(std::string_view& input) {
  const auto split = input.find('\0');
  const std::string_view part = input.substr(0, split);
  input.remove_prefix(split == std::string_view::npos ? input.size() : split + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const std::string_view env_file = next_part(input);
  const std::string_view shell_out = next_part(input);
  const std::string_view current_path = input;

  const auto file = fuzz::scratch_dir() / "environment";
  fuzz::write_file(file, env_file);
  EnvMap machine = process::env::read_env_file(file);
  for (const auto& [name, value] : machine) {
    fuzz::check(!name.empty() && name.find('\n') == std::string::npos &&
                    value.find('\n') == std::string::npos,
                "an environment file variable is one line with a name");
  }

  const auto answer = process::env::login_shell_answer(shell_out);
  if (answer) {
    fuzz::check(answer->find("__QB_LOGIN_PATH__") == std::string::npos,
                "the login shell's answer holds no answer mark");
  }

  process::env::LoginPathSources sources;
  sources.machine = machine;
  if (answer) sources.user.emplace("PATH", *answer);
  sources.current.emplace("PATH", std::string(current_path));
  sources.base_path = "/usr/bin";
  const auto login = process::env::compute_login_path(sources);
  fuzz::check(login.has_value(), "the login PATH falls back to the base path");
  fuzz::check(process::env::merge_search_paths({login}) == login ||
                  !process::env::merge_search_paths({login}).has_value(),
              "a merged search path merges to itself");
  if (answer) {
    for (const auto& piece : platform::split_path_list(*answer)) {
      const auto folder = text::trim_unicode_whitespace(piece);
      if (folder.empty() || folder.find(':') != std::string_view::npos) continue;
      fuzz::check(process::env::search_path_lists(*login, folder),
                  "the login PATH lists every folder of the user's PATH");
    }
  }

  EnvMap env = machine;
  process::env::set_path_value(env, std::string(current_path));
  fuzz::check(process::env::find_path_value(env) == current_path,
              "a PATH that was set is found again");
  return 0;
}
