#pragma once

// The dashboard's run loop: it takes the terminal over, starts the chat socket task and the four
// runtime socket tasks, and then repeats one turn until a double Ctrl+C: apply what the sockets
// delivered, draw a frame, wait up to 100 ms for input, and hand up to 256 input events to their
// handlers. Input is awaited on the one io_context; while a handler awaits the server, input is
// still read so that a double Ctrl+C quits, and other input waits its turn.

#include <chrono>
#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tui/app/app.h"
#include "tui/client/sockets.h"
#include "tui/term/input.h"
#include "tui/term/terminal.h"

namespace qb::tui::app {

inline constexpr std::size_t kBatchLimit = 256;
inline constexpr std::chrono::milliseconds kInputWait{100};

struct RunOptions {
  client::SocketPolicy sockets{};
  term::TerminalFds fds{};
};

// What an input event asks of the loop beyond what its handler did at once.
enum class EventAction : std::uint8_t { None, Quit, Submit, PopupEnter };

// Dispatches one input event: keys (Ctrl+C first, then the popup's or the input line's table),
// wheel notches into `wheel`, pastes into the input line.
EventAction handle_event(App& app, const term::Event& event, std::int64_t& wheel,
                         const CommandSender& commands, Clock::time_point now = Clock::now());

boost::asio::awaitable<std::expected<void, term::IoError>> run_loop(LaunchContext context,
                                                                    client::ApiClient api,
                                                                    RunOptions options = {});

}  // namespace qb::tui::app
