// The agent protocol scanner on arbitrary agent text cut into arbitrary chunks: the first four
// bytes give the chunk lengths (cycled), the rest is the message. However the message is cut,
// the visible text and the outcome are those of the message fed whole, the visible text never
// holds an opening tag, and a block found reads as an assignment or a report without crashing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/channels/agent_protocol.h"
#include "core/channels/subagents_tracker.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace protocol = channels::agent_protocol;

struct Seen {
  std::string shown;
  protocol::AgentProtocolOutcome outcome;
};

Seen scan_in_chunks(std::string_view message, const std::uint8_t* lengths) {
  protocol::ProtocolScanner scanner;
  Seen seen;
  for (std::size_t i = 0, at = 0; at < message.size(); ++i) {
    const std::size_t length = std::size_t{lengths[i % 4]} % 24 + 1;
    seen.shown += scanner.feed(message.substr(at, length));
    at += length;
  }
  protocol::ScanResult end = scanner.finish();
  seen.shown += end.trailing;
  seen.outcome = std::move(end.outcome);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  fuzz::quiet_logging();
  const std::string_view message = fuzz::as_text(data + 4, size - 4);

  protocol::ProtocolScanner whole_scanner;
  Seen whole{whole_scanner.feed(message), {}};
  protocol::ScanResult end = whole_scanner.finish();
  whole.shown += end.trailing;
  whole.outcome = std::move(end.outcome);

  const Seen chunked = scan_in_chunks(message, data);
  fuzz::check(chunked.shown == whole.shown, "chunking never changes the visible text");
  fuzz::check(chunked.outcome == whole.outcome, "chunking never changes the outcome");
  fuzz::check(whole.shown.find(protocol::kOpenTag) == std::string::npos,
              "no opening tag reaches the visible text");
  fuzz::check(whole_scanner.feed("after") == "after", "a finished scanner starts clean");

  if (whole.outcome.kind == protocol::AgentProtocolOutcome::Kind::Block) {
    (void)protocol::parse_assignment(whole.outcome.text);
    (void)channels::subagents::check_report(whole.outcome, "turn", "agent");
  }
  return 0;
}
