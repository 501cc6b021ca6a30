// The slash-command parser on arbitrary chat text. Parsing never fails; a command's text is the
// same command however its white space is laid out; the cancel test agrees with the parser (a
// cancel text parses as an unknown "/stop" or "/cancel" command); a host switch names an agent;
// and what the parser keeps of the text is trimmed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/channels/prompt/handler_commands.h"
#include "core/text/unicode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
namespace handler = channels::prompt::handler;
using C = handler::ChannelCommand;

bool trimmed(std::string_view text) {
  return text::trim_unicode_whitespace(text).size() == text.size() && !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view input = fuzz::as_text(data, size);
  const auto parsed = handler::parse_command(input);

  // Spreading the white space out changes nothing.
  std::string spread = " \t";
  for (char c : input) spread += c == ' ' ? std::string("  \n") : std::string(1, c);
  spread += "\u3000";
  fuzz::check(handler::parse_command(spread) == parsed, "white space layout changes the command");

  if (handler::is_cancel_command(input)) {
    const auto* unknown = parsed ? std::get_if<C::Unknown>(&parsed->kind) : nullptr;
    fuzz::check(unknown && (unknown->text == "/stop" || unknown->text == "/cancel"),
                "a cancel text is no other command");
  }
  if (!parsed) return 0;
  (void)handler::command_changes_session(*parsed);
  if (const auto* host = std::get_if<C::LegacySwitchHost>(&parsed->kind)) {
    fuzz::check(trimmed(host->agent), "a host switch without an agent");
    fuzz::check(!host->profile || trimmed(*host->profile), "an untrimmed profile");
  }
  if (const auto* agent = std::get_if<C::AgentCommand>(&parsed->kind))
    fuzz::check(agent->text.starts_with('/'), "an agent command without its slash");
  if (const auto* pair = std::get_if<C::Pair>(&parsed->kind))
    fuzz::check(trimmed(pair->code), "an untrimmed pairing code");
  if (const auto* target = std::get_if<C::Target>(&parsed->kind))
    fuzz::check(!target->id || trimmed(*target->id), "an untrimmed switch id");
  return 0;
}
