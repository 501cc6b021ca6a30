#pragma once

// Opening a URL in the user's default browser. On Linux that is `xdg-open <url>`; the Windows
// form, `cmd /C start "" <url>`, is kept as tested text. The command is started as an argument
// vector through the helper-child runner (never through a shell), with the program's child
// environment, and waited for with a time-out.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qb::process::env::browser {

struct Command {
  std::string program;
  std::vector<std::string> args;  // without the program name

  bool operator==(const Command&) const = default;
};

// xdg-open with the URL as its one argument.
Command linux_command(std::string_view url);

// cmd /C start "" <url>: start's empty window title, then the URL.
Command windows_command(std::string_view url);

// The command line cmd.exe is given for windows_command: the URL follows `start ""` with every
// character that is special to the command interpreter (& | < > ^ ( ) % ! ") escaped by "^", so
// the interpreter hands it to start whole as one argument.
std::string windows_command_line(std::string_view url);

// "exit code: <n>": decimal, or "0x" and hexadecimal for a code with its top bit set (a Windows
// status such as 0xC0000005).
std::string exit_status_text(std::uint32_t code);

// Why the browser command failed.
struct OpenFailure {
  enum class Kind {
    Start,     // the program could not be started (`start_error`)
    Exit,      // it ended with a non-zero code (`exit_code`) or by a signal (none)
    TimedOut,  // it did not end within the time-out and was stopped
  };
  Kind kind = Kind::Start;
  std::error_code start_error{};
  std::optional<std::uint32_t> exit_code{};
};

// Starts `command` and waits at most `timeout` for it to end successfully.
boost::asio::awaitable<std::expected<void, OpenFailure>> run_open_command(
    Command command, std::chrono::milliseconds timeout);

// Opens `url` in the default browser (linux_command) with a time-out of 30 s.
boost::asio::awaitable<std::expected<void, OpenFailure>> open_url(std::string url);

// How callers open a URL; tests give their own to capture it.
using UrlOpener =
    std::function<boost::asio::awaitable<std::expected<void, OpenFailure>>(std::string url)>;

}  // namespace qb::process::env::browser
