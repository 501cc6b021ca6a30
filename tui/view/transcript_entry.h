#pragma once
// One entry of the chat transcript as the screen draws it: a plain text with "\n" between lines;
// its kind decides the styling.

#include <optional>
#include <string>

namespace qb::tui::view {

enum class TranscriptKind { Notice, User, Agent, Tool };

struct TranscriptEntry {
  TranscriptKind kind = TranscriptKind::Notice;
  std::string text;
  std::optional<std::string> id;  // the tool call an entry of kind Tool summarises
  friend bool operator==(const TranscriptEntry&, const TranscriptEntry&) = default;
};

}  // namespace qb::tui::view
