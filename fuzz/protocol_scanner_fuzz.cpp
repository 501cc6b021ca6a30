// The agent protocol scanner on arbitrary agent text cut into arbitrary chunks: the first four
// bytes give the chunk lengths (cycled), the rest is the message. However the message is cut,
// the visible text and the outcome are those of the message fed whole, both agree with a reading
// of the whole text at once, and a block found reads as an assignment or a report without
// crashing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/channels/agent_protocol.h"
#include "core/channels/subagents_tracker.h"
#include "core/text/unicode.h"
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

// The whole message read at once: the first block, and only white space after it; text after the
// block is shown with every block stripped out of it.
Seen read_whole(std::string_view message) {
  const std::size_t open = message.find(protocol::kOpenTag);
  if (open == std::string_view::npos) return {std::string(message), {}};
  Seen seen{std::string(message.substr(0, open)), {}};
  const std::size_t from = open + protocol::kOpenTag.size();
  const std::size_t close = message.find(protocol::kCloseTag, from);
  if (close == std::string_view::npos) {
    seen.outcome = protocol::AgentProtocolOutcome::error(std::string(protocol::kNotClosedText));
    return seen;
  }
  const std::string_view after = message.substr(close + protocol::kCloseTag.size());
  if (text::trim_unicode_whitespace(after).empty()) {
    seen.outcome = protocol::AgentProtocolOutcome::block(
        std::string(text::trim_unicode_whitespace(message.substr(from, close - from))));
    return seen;
  }
  seen.shown += protocol::strip_protocol_blocks(after);
  seen.outcome = protocol::AgentProtocolOutcome::error(std::string(protocol::kNotFinalText));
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
  const Seen model = read_whole(message);
  fuzz::check(whole.shown == model.shown, "the visible text is the text outside the blocks");
  fuzz::check(whole.outcome == model.outcome, "the outcome is that of the whole text");
  fuzz::check(whole_scanner.feed("after") == "after", "a finished scanner starts clean");

  if (whole.outcome.kind == protocol::AgentProtocolOutcome::Kind::Block) {
    (void)protocol::parse_assignment(whole.outcome.text);
    (void)channels::subagents::check_report(whole.outcome, "turn", "agent");
  }
  return 0;
}
