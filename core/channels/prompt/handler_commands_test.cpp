/*
 * Feeds tables of typed text to the command parser and its text helpers and compares the returned
 * values with `==`. No manager, host or channel is needed, since each call depends on its
 * arguments alone. Small builders create the expected commands, and a printer turns commands into
 * words for failure messages. The first test covers the whole grammar, while the later ones pin
 * down host words, cancel words, normalisation and the commands that count as changing the
 * session.
 */
#include "core/channels/prompt/handler_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::channels::prompt::handler {
namespace {

using C = ChannelCommand;
using K = ChannelCommand::TargetKind;

// Takes the alternative by value and moves it into the variant member `kind`, so one helper builds
// a command from any alternative.
C cmd(auto kind) {
  return C{std::move(kind)};
}
// A missing id means list and a present id means switch: "/workspace" and "/workspace --list" both
// expect `target(K::Workspace)`, while "/workspace --switch ws_1" expects the id "ws_1".
C target(K kind, std::optional<std::string> id = std::nullopt) {
  return cmd(C::Target{kind, std::move(id)});
}

// Used for failure messages only. Alternatives without a branch of their own, such as New, Close
// and Pair, all print "other", so equal descriptions do not mean equal commands.
std::string describe(const std::optional<C>& c) {
  if (!c) return "not a command";
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        // `k` is a const reference, so without the decay no `is_same_v` test would match. The
        // branches must be `if constexpr`, because the lambda is compiled for every alternative
        // and fields such as `id` or `profile` exist only in some.
        if constexpr (std::is_same_v<T, C::Target>)
          return "Target " + std::to_string(static_cast<int>(k.kind)) + " " + k.id.value_or("-");
        else if constexpr (std::is_same_v<T, C::Unknown>)
          return "Unknown " + k.text;
        else if constexpr (std::is_same_v<T, C::AgentCommand>)
          return "AgentCommand " + k.text;
        else if constexpr (std::is_same_v<T, C::LegacySwitchHost>)
          return "SwitchHost " + k.agent + " " + k.profile.value_or("-");
        else
          return "other";
      },
      c->kind);
}

// White space is folded first, then a leading prefix is taken off, and only then is the command
// matched: "  /qb    status  " folds to "/qb status", becomes "/status" and parses as Status.
// Matching is case-sensitive, so "/QB status" keeps its prefix and ends up Unknown.
TEST(ParseCommand, EveryFormOfTheGrammar) {
  struct Case {
    std::string text;
    // `nullopt` means the text is no command at all; text that starts with "/" but fits no form is
    // still a command, Unknown, carrying the folded text.
    std::optional<C> expected;
  };
  const std::vector<Case> cases = {
      // Not commands: no leading "/" after the prefix step, or nothing at all.
      {"", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"hello /status", std::nullopt},
      {"QB", std::nullopt},
      {"Qb status", std::nullopt},
      // Exact words, white space folded away; anything after them makes them unknown.
      {"/new", cmd(C::New{})},
      {"  /close \n", cmd(C::Close{})},
      {"/status", cmd(C::Status{})},
      {"/help", cmd(C::Help{})},
      {"/commands", cmd(C::Help{})},
      {"/new thread", cmd(C::Unknown{"/new thread"})},
      {"/Status", cmd(C::Unknown{"/Status"})},
      // The four prefixes, in their order; alone they ask for help.
      {"/qb", cmd(C::Help{})},
      {"quillbay", cmd(C::Help{})},
      {"qb", cmd(C::Help{})},
      {"  /qb    status  ", cmd(C::Status{})},
      {"qb /status", cmd(C::Status{})},
      {"quillbay status", cmd(C::Status{})},
      {"/quillbay\u3000new", cmd(C::New{})},
      {"/QB status", cmd(C::Unknown{"/QB status"})},
      {"/qbstatus", cmd(C::Unknown{"/qbstatus"})},
      // Codes: trimmed, never empty.
      {"/pair  123456 ", cmd(C::Pair{"123456"})},
      {"/pickup AB2C", cmd(C::Pickup{"AB2C"})},
      {"/pickup AB 2C", cmd(C::Pickup{"AB 2C"})},
      {"/pair", cmd(C::Unknown{"/pair"})},
      {"/pickup", cmd(C::Unknown{"/pickup"})},
      // Workspace, profile and session: list or switch.
      {"/workspace", target(K::Workspace)},
      {"/workspace --list", target(K::Workspace)},
      {"/workspace --switch ws_1", target(K::Workspace, "ws_1")},
      {"/workspace --switch", cmd(C::Unknown{"/workspace --switch"})},
      {"/workspace ws_1", cmd(C::Unknown{"/workspace ws_1"})},
      {"/workspaces", cmd(C::Unknown{"/workspaces"})},
      {"/profile", target(K::Profile)},
      {"/profile --switch deep seek", target(K::Profile, "deep seek")},
      {"/profile --switch", cmd(C::Unknown{"/profile --switch"})},
      {"/profile fast", cmd(C::Unknown{"/profile fast"})},
      {"/session --list", target(K::Session)},
      {"qb session --switch 0123abcd", target(K::Session, "0123abcd")},
      // Agent: list, switch, or a command for the agent itself.
      {"/agent", target(K::Agent)},
      {"/agent --list", target(K::Agent)},
      {"/agent --switch codex", target(K::Agent, "codex")},
      {"/agent --switch", cmd(C::AgentCommand{"/--switch"})},
      {"/agent help", cmd(C::AgentCommand{"/help"})},
      {"/agent --help", cmd(C::AgentCommand{"/help"})},
      {"/agent compact", cmd(C::AgentCommand{"/compact"})},
      {"/agent /model opus", cmd(C::AgentCommand{"/model opus"})},
      {"/agentx", cmd(C::Unknown{"/agentx"})},
      // The older /switch forms.
      {"/switch workspace ~/src/app", cmd(C::LegacySwitchWorkspace{"~/src/app"})},
      {"/switch workspace", cmd(C::Unknown{"/switch workspace"})},
      {"/switch host", cmd(C::Unknown{"/switch host"})},
      {"/switch", cmd(C::Unknown{"/switch"})},
      {"/switch host codex", cmd(C::LegacySwitchHost{"codex", std::nullopt})},
      {"/switch codex fast", cmd(C::LegacySwitchHost{"codex", "fast"})},
      {"/switch codex+fast", cmd(C::LegacySwitchHost{"codex", "fast"})},
      {"/switch host claude+", cmd(C::LegacySwitchHost{"claude", std::nullopt})},
      {"/switch codex fast extra", cmd(C::LegacySwitchHost{"codex", "fast"})},
      {"/switch +fast", cmd(C::Unknown{"/switch +fast"})},
      // Anything else that starts with "/".
      {"/foo   bar", cmd(C::Unknown{"/foo bar"})},
      {"/", cmd(C::Unknown{"/"})},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.text);
    // Both sides are optionals, so a `nullopt` row passes only when the parser also returns
    // nothing.
    EXPECT_EQ(parsed, c.expected) << "text: " << c.text << "\n  got: " << describe(parsed)
                                  << "\n  want: " << describe(c.expected);
  }
}

TEST(ParseCommand, HostSwitchWords) {
  struct Case {
    std::string text;
    // `nullopt` here means no agent was named; a missing profile is instead an empty field inside
    // the `HostSwitch`.
    std::optional<HostSwitch> expected;
  };
  // The "+" splits only a word that stands alone: "codex+fast" gives agent codex and profile fast.
  // An empty part after "+" means no profile, and an empty part before it rejects the whole text.
  const std::vector<Case> cases = {
      {"codex", HostSwitch{"codex", std::nullopt}},
      {" codex   fast ", HostSwitch{"codex", "fast"}},
      {"codex+fast", HostSwitch{"codex", "fast"}},
      {"codex+", HostSwitch{"codex", std::nullopt}},
      // With a second word the first is the agent as typed and the second the profile.
      {"codex+fast slow", HostSwitch{"codex+fast", "slow"}},
      {"+fast", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_switch(c.text), c.expected) << c.text;
}

// The raw message goes in, and folding and prefix removal happen inside the call: "quillbay
// cancel" becomes "/cancel" and matches. Bare "stop" has neither prefix nor slash, so ordinary
// chat text does not cancel, and the match is exact, which rules out "/stop now".
TEST(ParseCommand, CancelCommandsAfterFoldingAndPrefixes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/stop", true},      {"/cancel", true},     {"  /stop\n", true},
      {"qb stop", true},    {"/qb /cancel", true}, {"quillbay   cancel", true},
      {"/stop now", false}, {"/STOP", false},      {"stop", false},
      {"/qb", false},       {"/cancelled", false}, {"", false},
  };
  for (const auto& [text, cancel] : cases) EXPECT_EQ(is_cancel_command(text), cancel) << text;
}

TEST(ParseCommand, PrefixAndAgentCommandNormalisation) {
  // A prefix on its own turns into "/help", which is why "qb" alone parses as Help.
  EXPECT_EQ(strip_command_prefix("qb"), "/help");
  EXPECT_EQ(strip_command_prefix("/quillbay new"), "/new");
  // A slash already present after the prefix is kept, not doubled.
  EXPECT_EQ(strip_command_prefix("quillbay /new"), "/new");
  // The prefix must be a whole word, so "qbx" comes back untouched.
  EXPECT_EQ(strip_command_prefix("qbx"), "qbx");
  // The no-break space counts as white space too, so the mixed run between the letters folds to
  // one plain space.
  EXPECT_EQ(normalize_command_text(" a \u00a0\t b\n"), "a b");
  EXPECT_EQ(normalize_agent_command("  compact "), "/compact");
  EXPECT_EQ(normalize_agent_command("/model x"), "/model x");
  EXPECT_EQ(normalize_agent_command(""), "/");
}

// Having an id is not enough: a workspace or session target counts only with one, while agent and
// profile targets do not count even when they switch.
TEST(ParseCommand, CommandsThatChangeTheSession) {
  const std::vector<std::pair<C, bool>> cases = {
      {cmd(C::Pickup{"X"}), true},
      {cmd(C::LegacySwitchWorkspace{"general"}), true},
      {target(K::Workspace, "ws"), true},
      {target(K::Session, "s"), true},
      {target(K::Workspace), false},
      {target(K::Session), false},
      {target(K::Agent, "codex"), false},
      {target(K::Profile, "p"), false},
      {cmd(C::LegacySwitchHost{"codex", std::nullopt}), false},
      {cmd(C::Pair{"1"}), false},
      {cmd(C::New{}), false},
  };
  // `describe` takes an optional, so the command converts implicitly; the text is built only when
  // the check fails.
  for (const auto& [command, changes] : cases)
    EXPECT_EQ(command_changes_session(command), changes) << describe(command);
}

}  // namespace
}  // namespace qb::channels::prompt::handler
