/*
 * Finds a terminal program by trying a fixed list against PATH, and builds the arguments that make
 * it run a script through sh. The list order, not the PATH order, decides which program is
 * returned.
 */
#include "core/terminal/system_terminal.h"

#include <cstdlib>

#include "core/platform/search_path.h"

namespace qb::terminal {

bool find_on_path(std::string_view name) {
  const char* path = std::getenv(std::string(platform::kPathName).c_str());
  if (path == nullptr) return false;
  return platform::find_program(name, path).has_value();
}

std::optional<std::string_view> find_system_terminal() {
  for (std::string_view program : kSystemTerminalPrograms) {
    if (find_on_path(program)) return program;
  }
  return std::nullopt;
}

std::vector<std::string> system_terminal_args(std::string_view program, std::string_view script) {
  // Each program's own way of running a command: some take it after an option, the others as
  // their remaining arguments.
  std::vector<std::string> lead;
  // Empty on purpose: these two take the command directly. The branch keeps them out of the final
  // else, whose empty result means an unknown program.
  if (program == "xdg-terminal-exec" || program == "kitty") {
  } else if (program == "x-terminal-emulator" || program == "konsole" || program == "alacritty" ||
             program == "xterm") {
    lead = {"-e"};
  } else if (program == "gnome-terminal") {
    lead = {"--"};
  } else if (program == "xfce4-terminal") {
    lead = {"-x"};
  } else if (program == "wezterm") {
    lead = {"start", "--"};
  } else {
    return {};
  }
  // The script path is an element of its own, so spaces in it need no quoting.
  lead.emplace_back("sh");
  lead.emplace_back(script);
  return lead;
}

}  // namespace qb::terminal
