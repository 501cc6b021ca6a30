// The chat frames the dashboard's server sends, one per line, applied to the dashboard in turn
// (agent text and thoughts, tool calls, permission requests, session modes, replays) and drawn
// after each: nothing of what a frame holds may break the app or its drawing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tui/app/chat.h"
#include "tui/app/screen.h"
#include "tui/client/sockets.h"
#include "tui/view/render_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::tui;
  std::string_view text = qb::fuzz::as_text(data, size);
  app::App state;
  term::Buffer frame(80, 24);
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto decoded = client::decode_chat_frame(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!decoded) continue;
    app::chat::handle_socket_event(
        state, {client::ChatSocketEvent::Kind::Event, std::move(*decoded), {}}, nullptr);
    const auto shown = app::screen::frame_state(state, app::Clock::now());
    (void)view::render::draw(frame, shown);
  }
  return 0;
}
