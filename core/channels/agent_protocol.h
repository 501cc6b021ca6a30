#pragma once
// The agent protocol envelope: agents of a multi-agent turn put one JSON object between the tags
// <qb-agent-protocol> and </qb-agent-protocol> at the end of an assistant message. The scanner
// cuts such a block out of the streamed text so that channels never see it, and hands the block's
// JSON text over when the message ends. Assignment blocks of a host agent are read and checked
// here before the assignment is carried out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/acp/connection.h"
#include "core/json/json.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::channels::agent_protocol {

inline constexpr std::string_view kOpenTag = "<qb-agent-protocol>";
inline constexpr std::string_view kCloseTag = "</qb-agent-protocol>";
inline constexpr std::string_view kProtocolName = "qb-agent-protocol";

inline constexpr std::string_view kNotClosedText =
    "qb-agent-protocol envelope was opened but not closed";
inline constexpr std::string_view kNotFinalText =
    "qb-agent-protocol envelope must be the final content in the assistant message";

// Longest assignment task, in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxTaskChars = 24'000;

// What one finished message held: its block's JSON text (trimmed), an envelope error, or nothing.
struct AgentProtocolOutcome {
  enum class Kind : std::uint8_t { NoBlock, Block, Error };
  Kind kind = Kind::NoBlock;
  std::string text;  // the block text or the error message

  static AgentProtocolOutcome no_block() { return {}; }
  static AgentProtocolOutcome block(std::string text) { return {Kind::Block, std::move(text)}; }
  static AgentProtocolOutcome error(std::string text) { return {Kind::Error, std::move(text)}; }

  friend bool operator==(const AgentProtocolOutcome&, const AgentProtocolOutcome&) = default;
};

// The end of one message: its outcome and the visible text the scanner still held back (a
// possible start of an opening tag that no further chunk completed), to be shown by the caller.
struct ScanResult {
  AgentProtocolOutcome outcome;
  std::string trailing;

  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// The scanner of one agent's message stream; owned by one task, never shared.
//
// Tags are matched byte for byte wherever they fall in the stream, also after a message's block
// has been closed or the envelope has failed: a second block, or a tag split across chunks in a
// failed message, is still cut out whole, so no protocol text reaches a channel.
class ProtocolScanner {
 public:
  // The chunk's visible text, with text held back from earlier chunks put in front of it. Held
  // back are at most 18 bytes that may start an opening tag, and the white space after a closed
  // block (shown only when words follow it and the envelope fails).
  std::string feed(std::string_view chunk);
  // Ends the message; the scanner is idle afterwards and serves the next message.
  ScanResult finish();
  // Back to idle, discarding anything held or collected.
  void reset() { *this = ProtocolScanner{}; }

 private:
  enum class Phase : std::uint8_t { Open, Closed, Failed };

  std::string scan(std::string_view chunk);

  Phase phase_ = Phase::Open;
  bool in_block_ = false;
  std::string held_;   // outside a block: a trailing proper prefix of the opening tag
  std::string block_;  // inside a block or after it closed: the text between the tags
  std::string after_;  // Closed: the white space after the block
  std::string error_;  // Failed: the envelope error
};

// `text` without protocol blocks: an opening tag without a closing tag drops the rest of the
// text; a closing tag with no opening tag before it stays. Stateless: a block whose tags fall in
// different pieces of text is not removed whole.
std::string strip_protocol_blocks(std::string_view text);

// The session notification (params of "session/update") with its update's content text set to
// `text`; a notification whose update has no content object comes back unchanged.
json::Json replace_chunk_text(json::Json notification, std::string_view text);

// A host's assignment block, read.
struct Assignment {
  std::string to_agent_id;  // as written
  std::string task;         // empty when "task" is not a string
  json::Json payload;       // the whole object
};

// The member `name` of `object` as text, or "qb-agent-protocol payload missing string field
// `<name>`".
std::expected<std::string, std::string> string_field(const json::Json& object,
                                                     std::string_view name);

// Reads the JSON text of one protocol block: an assignment, nothing when the block is of another
// kind, or the error text.
std::expected<std::optional<Assignment>, std::string> parse_assignment(std::string_view block);

// Checks an assignment against the subagent found for its "to_agent_id"; the first failure as an
// invalid-params error.
std::expected<void, acp::AcpError> check_assignment(const workspace::threads::ThreadAgent& agent,
                                                    std::string_view to_agent_id,
                                                    const json::Json& assignment);

}  // namespace qb::channels::agent_protocol
