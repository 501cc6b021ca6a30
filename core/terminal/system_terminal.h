#pragma once

// The Linux "system terminal": the first terminal program found on PATH, and the argument vector
// that makes it run one shell script in a new window.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::terminal {

// The programs tried for the system terminal, in order.
inline constexpr std::array<std::string_view, 9> kSystemTerminalPrograms = {
    "xdg-terminal-exec",
    "x-terminal-emulator",
    "gnome-terminal",
    "konsole",
    "xfce4-terminal",
    "kitty",
    "alacritty",
    "wezterm",
    "xterm",
};

// Whether some folder of PATH holds an executable regular file named exactly `name`. PATH not
// set gives false.
bool find_on_path(std::string_view name);

// The first program of kSystemTerminalPrograms that find_on_path finds, or none.
std::optional<std::string_view> find_system_terminal();

// The arguments (without the program name) that make `program`, one of
// kSystemTerminalPrograms, open a window running `sh <script>`. Empty for any other program.
std::vector<std::string> system_terminal_args(std::string_view program, std::string_view script);

}  // namespace qb::terminal
