// What the dashboard reads from its server: the first byte picks the reader (a runtime list of
// channels, tunnels, agent runtimes or sessions, a chat frame, or auth.json), the rest is the
// text. A list that reads is written back and reads again as the same list.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/parse.h"
#include "core/json/record.h"
#include "fuzz/fuzz_support.h"
#include "tui/client/sockets.h"
#include "tui/client/transport.h"

namespace {

using namespace qb;
using namespace qb::tui::client;

template <class T>
void round_trip(const json::Json& doc) {
  auto first = json::from_json<std::vector<T>>(doc);
  if (!first) return;
  auto again = json::from_json<std::vector<T>>(json::to_json(*first));
  fuzz::check(again && *again == *first, "a list written back reads as the same list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const unsigned pick = data[0] % 6;
  if (pick == 4) {
    (void)decode_chat_frame(text);
    return 0;
  }
  if (pick == 5) {
    (void)parse_auth_file(text);
    return 0;
  }
  auto doc = json::parse(text);
  if (!doc) return 0;
  const auto stream = static_cast<RuntimeStream>(pick);
  (void)decode_runtime_list(stream, *doc);
  switch (stream) {
    case RuntimeStream::Tunnels:
      round_trip<TunnelRuntime>(*doc);
      break;
    case RuntimeStream::Agents:
      round_trip<AgentRuntime>(*doc);
      break;
    case RuntimeStream::Sessions:
      round_trip<SessionListItem>(*doc);
      break;
    case RuntimeStream::Channels:
      round_trip<ChannelRuntimeWire>(*doc);
      break;
  }
  return 0;
}
