/*
 * Runs pieces of a streamed message through a three-phase state machine that separates visible
 * text from tagged JSON, then reads and checks that JSON. While a message is Open or Failed, feed
 * passes each piece to scan, which alternates between seeking an opening and a closing tag. Once a
 * block closes, feed first judges the text after it and calls scan again only if that is more than
 * white space. finish turns the last phase into an outcome and resets the scanner.
 * parse_assignment and check_assignment are separate stages: the first lets an unusable task
 * through, and the second refuses it.
 */
#include "core/channels/agent_protocol.h"

#include <fmt/format.h>

#include <utility>

#include "core/text/unicode.h"

namespace qb::channels::agent_protocol {

namespace {

bool is_whitespace_only(std::string_view text) {
  return text::trim_unicode_whitespace(text).empty();
}

// Where the longest trailing proper prefix of the opening tag starts in `text`, or text.size().
// The tag is ASCII and starts with '<', which never continues a UTF-8 sequence, so every candidate
// lies on a character boundary.
std::size_t held_prefix_start(std::string_view text) {
  // One byte short of the whole tag, since scan has already looked for a complete one. The tag has
  // 19 bytes, so at most 18 are examined; "see <qb" is searched from 0 and gives 4.
  const std::size_t longest = kOpenTag.size() - 1;
  std::size_t g = text.size() > longest ? text.size() - longest : 0;
  for (; g < text.size(); ++g) {
    if (text[g] == '<' && kOpenTag.starts_with(text.substr(g))) return g;
  }
  return text.size();
}

// Whether `text` is white space, allowing for the start of a character that the next chunk may
// complete.
bool is_whitespace_so_far(std::string_view text) {
  std::size_t end = text.size();
  // Steps back over continuation bytes to the last lead byte. For e3 80, k = 2 finds a lead of
  // length 3, so end becomes 0 and the unfinished character is not judged; for e3 80 80 the length
  // equals k and all three bytes are.
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[text.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > k) end = text.size() - k;
    break;
  }
  return is_whitespace_only(text.substr(0, end));
}

}  // namespace

std::string ProtocolScanner::feed(std::string_view chunk) {
  if (phase_ == Phase::Closed) {
    // Only white space may follow a closed block. It is held back, never shown unless words
    // follow and the envelope fails, so how the text is cut into chunks changes nothing.
    after_ += chunk;
    if (is_whitespace_so_far(after_)) return {};
    // Set before scanning, so that a further closing tag takes scan's discarding path instead of
    // closing the message a second time.
    phase_ = Phase::Failed;
    error_ = std::string(kNotFinalText);
    block_.clear();
    return scan(std::exchange(after_, {}));
  }
  return scan(chunk);
}

// Runs in the Open and Failed phases only. Each turn of the loop consumes one tag, and the text
// beyond it is the input of the next turn.
std::string ProtocolScanner::scan(std::string_view chunk) {
  std::string out;
  std::string rest(chunk);
  for (;;) {
    if (!in_block_) {
      std::string t = std::move(held_);
      held_.clear();
      t += rest;
      if (const std::size_t p = t.find(kOpenTag); p != std::string::npos) {
        out.append(t, 0, p);
        in_block_ = true;
        block_.clear();
        rest = t.substr(p + kOpenTag.size());
        continue;
      }
      const std::size_t g = held_prefix_start(t);
      out.append(t, 0, g);
      held_ = t.substr(g);
      return out;
    }
    // Inside a block: look for the closing tag over the end of the text collected so far, so a
    // tag split across chunks is found.
    const std::size_t before = block_.size();
    block_ += rest;
    // The earliest place where a tag reaching into the new text can begin. With 100 bytes
    // collected before and a 20-byte tag, that is 81: such a tag covers bytes 81 to 100, and byte
    // 100 is the first new one.
    const std::size_t from = before >= kCloseTag.size() ? before - kCloseTag.size() + 1 : 0;
    const std::size_t q = block_.find(kCloseTag, from);
    if (q == std::string::npos) {
      // A block of a failed message is discarded: keep only what may start a closing tag.
      if (phase_ == Phase::Failed && block_.size() >= kCloseTag.size())
        block_.erase(0, block_.size() - (kCloseTag.size() - 1));
      return out;
    }
    // Copied out before block_ is cut back to the text between the tags. In the Open phase that
    // text then stays in block_ until finish.
    std::string after = block_.substr(q + kCloseTag.size());
    block_.resize(q);
    in_block_ = false;
    if (phase_ == Phase::Open) {
      phase_ = Phase::Closed;
      // The rest of this chunk is judged by the same rule as a later chunk. If words follow, feed
      // moves to Failed, so the nested scan cannot reach this call again.
      out += feed(after);
      return out;
    }
    block_.clear();
    rest = std::move(after);
  }
}

ScanResult ProtocolScanner::finish() {
  ScanResult result;
  switch (phase_) {
    case Phase::Open:
      if (in_block_)
        result.outcome = AgentProtocolOutcome::error(std::string(kNotClosedText));
      else
        result.trailing = std::move(held_);
      break;
    case Phase::Closed:
      // The strict test applies here because no chunk can still complete a character: a cut-off e3
      // 80 that feed tolerated now counts as text.
      if (is_whitespace_only(after_)) {
        result.outcome =
            AgentProtocolOutcome::block(std::string(text::trim_unicode_whitespace(block_)));
      } else {  // the start of a character that is no white space
        result.outcome = AgentProtocolOutcome::error(std::string(kNotFinalText));
        result.trailing = std::move(after_);
      }
      break;
    case Phase::Failed:
      result.outcome = AgentProtocolOutcome::error(std::move(error_));
      if (!in_block_) result.trailing = std::move(held_);
      break;
  }
  // Comes after the moves out of held_, after_ and error_, and replaces the whole state, so the
  // next message starts Open.
  reset();
  return result;
}

std::string strip_protocol_blocks(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t open = text.find(kOpenTag);
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    // Searching from behind the opening tag means that a second opening tag before the close is
    // dropped as block text.
    const std::size_t close = text.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string_view::npos) return out;
    text.remove_prefix(close + kCloseTag.size());
  }
}

json::Json replace_chunk_text(json::Json notification, std::string_view text) {
  json::Json* update = json::find_member(notification, "update");
  json::Json* content = update != nullptr ? json::find_member(*update, "content") : nullptr;
  if (content != nullptr && content->is_object()) json::set_member(*content, "text", text);
  return notification;
}

std::expected<std::string, std::string> string_field(const json::Json& object,
                                                     std::string_view name) {
  const json::Json* value = json::find_member(object, name);
  if (value == nullptr || !value->is_string())
    return std::unexpected(
        fmt::format("qb-agent-protocol payload missing string field `{}`", name));
  return value->get<std::string>();
}

std::expected<std::optional<Assignment>, std::string> parse_assignment(std::string_view block) {
  json::Json value;
  try {
    value = json::Json::parse(block);
  } catch (const json::Json::exception& e) {
    return std::unexpected(std::string("invalid qb-agent-protocol JSON: ") + e.what());
  }
  if (!value.is_object())
    return std::unexpected(std::string("qb-agent-protocol payload must be a JSON object"));
  auto protocol = string_field(value, "protocol");
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  if (*protocol != kProtocolName)
    return std::unexpected(
        fmt::format("protocol field expected `qb-agent-protocol`, got `{}`", *protocol));
  auto kind = string_field(value, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Another kind is a success without a value, and its remaining members are not looked at.
  if (*kind != "assignment") return std::optional<Assignment>{};
  auto to_agent_id = string_field(value, "to_agent_id");
  if (!to_agent_id) return std::unexpected(std::move(to_agent_id.error()));
  if (text::trim_unicode_whitespace(*to_agent_id).empty())
    return std::unexpected(std::string("assignment field `to_agent_id` must not be empty"));
  const json::Json* task = json::find_member(value, "task");
  std::string task_text = task != nullptr && task->is_string() ? task->get<std::string>() : "";
  // The task text was copied out above, because `task` points into `value`, which is moved away
  // here.
  return Assignment{std::move(*to_agent_id), std::move(task_text), std::move(value)};
}

std::expected<void, acp::AcpError> check_assignment(const workspace::threads::ThreadAgent& agent,
                                                    std::string_view to_agent_id,
                                                    const json::Json& assignment) {
  auto invalid = [](std::string message) {
    return std::unexpected(acp::AcpError{acp::kInvalidParams, std::move(message), {}});
  };
  if (!assignment.is_object()) return invalid("assignment must be a JSON object");
  // Checked in this order, so the first mismatch decides the message. The views refer to the
  // caller's strings and are used only during this call.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"protocol", kProtocolName},
      {"kind", "assignment"},
      {"turn_id", agent.turn_id},
      {"to_agent_id", to_agent_id},
  };
  for (const auto& [key, want] : expected) {
    const json::Json* value = json::find_member(assignment, key);
    if (value == nullptr || !value->is_string())
      return invalid(fmt::format("assignment `{}` must be a string", key));
    const auto& got = value->get_ref<const std::string&>();
    if (got != want)
      return invalid(fmt::format("assignment `{}` expected `{}`, got `{}`", key, want, got));
  }
  const json::Json* task = json::find_member(assignment, "task");
  // get_ref matters: the trimmed view points into `assignment` itself, whereas a copied string
  // would be gone after this statement.
  const std::string_view trimmed =
      task != nullptr && task->is_string()
          ? text::trim_unicode_whitespace(task->get_ref<const std::string&>())
          : std::string_view{};
  if (trimmed.empty()) return invalid("assignment `task` must be a non-empty string");
  // Compares bytes to count characters: if the first 24,000 characters take fewer bytes than the
  // whole, there are more. 24,000 two-byte characters (48,000 bytes) pass; 24,001 one-byte ones do
  // not.
  if (text::utf8_prefix_bytes(trimmed, kMaxTaskChars) < trimmed.size())
    return invalid("assignment `task` is too large");
  return {};
}

}  // namespace qb::channels::agent_protocol
