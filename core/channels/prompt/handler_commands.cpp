/*
 * Turns a chat message into a ChannelCommand and carries it out on the chat's route. The text is
 * first collapsed to single spaces and stripped of a command prefix, then matched against the
 * known words; slash text that matches nothing still becomes an Unknown command. Acting starts
 * with two refusals, for local UI channels and for preview routes, and then goes to the one branch
 * that fits the command. Branches that need a thread open the route through the manager first.
 * Results reach the chat as a system text paired with a handled response, while failures travel
 * back as an ACP error.
 */
#include "core/channels/prompt/handler_commands.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/auth/pair/pairing.h"
#include "core/channels/bridge_handler.h"
#include "core/channels/prompt/handler_host.h"
#include "core/channels/prompt/handler_routes.h"
#include "core/channels/prompt/handler_sessions.h"
#include "core/channels/prompt/handler_texts.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/util/overloaded.h"

namespace qb::channels::prompt::handler {

namespace {

using Target = ChannelCommand::Target;
using TargetKind = ChannelCommand::TargetKind;

// An entry counts only when it is the whole text or is followed by a space, so "qbx" is not a
// prefix. The entries without a slash mean that a plain message such as "qb hello" is read as the
// command "/hello".
constexpr std::array<std::string_view, 4> kPrefixes = {"/qb", "/quillbay", "qb", "quillbay"};

std::string_view trim(std::string_view text) {
  return text::trim_unicode_whitespace(text);
}

// The text after `word` and one space, or none when `text` does not start so.
std::optional<std::string_view> after_word(std::string_view text, std::string_view word) {
  // The size test comes first because it keeps the index text[word.size()] in range. It also means
  // a text equal to the word gives none, so callers test for the bare word themselves. The space
  // test stops "/workspaces" from matching "/workspace".
  if (text.size() <= word.size() || !text.starts_with(word) || text[word.size()] != ' ')
    return std::nullopt;
  return text.substr(word.size() + 1);
}

// The argument's type picks the variant alternative, so each caller names the command struct it
// wants.
ChannelCommand command(auto kind) {
  return ChannelCommand{std::move(kind)};
}

// "/workspace", "/profile", "/session": alone or "--list" lists, "--switch <id>" switches.
std::optional<ChannelCommand> parse_target(std::string_view text, std::string_view word,
                                           TargetKind kind) {
  if (text == word) return command(Target{kind, std::nullopt});
  const auto rest = after_word(text, word);
  if (!rest) return std::nullopt;
  const std::string_view args = trim(*rest);
  if (args == "--list") return command(Target{kind, std::nullopt});
  // Everything after "--switch " is the id, spaces included: "/session --switch a b" gives the id
  // "a b". A bare "--switch" has no following space, fails here and ends as Unknown.
  if (const auto id = after_word(args, "--switch"); id && !trim(*id).empty())
    return command(Target{kind, std::string(trim(*id))});
  // Once the word itself has matched, bad arguments give Unknown with the full text rather than
  // none, so no later parser gets to see them.
  return command(ChannelCommand::Unknown{std::string(text)});
}

// Unlike parse_target, this one has no Unknown result: arguments that are not a list, a switch or
// help are handed to the agent. "/agent compact" and "/agent /compact" both become "/compact", and
// a bare "--switch" goes on as "/--switch".
std::optional<ChannelCommand> parse_agent(std::string_view text) {
  if (text == "/agent") return command(Target{TargetKind::Agent, std::nullopt});
  const auto rest = after_word(text, "/agent");
  if (!rest) return std::nullopt;
  const std::string_view args = trim(*rest);
  if (args == "--list") return command(Target{TargetKind::Agent, std::nullopt});
  if (const auto id = after_word(args, "--switch"); id && !trim(*id).empty())
    return command(Target{TargetKind::Agent, std::string(trim(*id))});
  if (args == "help" || args == "--help") return command(ChannelCommand::AgentCommand{"/help"});
  return command(ChannelCommand::AgentCommand{normalize_agent_command(args)});
}

// Handles the "/switch" forms. None means the text did not fit, and parse_command then reports it
// as Unknown.
std::optional<ChannelCommand> parse_switch(std::string_view text) {
  if (const auto rest = after_word(text, "/switch workspace"); rest && !trim(*rest).empty())
    return command(ChannelCommand::LegacySwitchWorkspace{std::string(trim(*rest))});
  std::optional<HostSwitch> host;
  // The longer "/switch host" has to be tried before "/switch"; otherwise "/switch host a1" would
  // be read as agent "host" with profile "a1".
  if (const auto rest = after_word(text, "/switch host")) {
    host = parse_host_switch(*rest);
  } else if (const auto args = after_word(text, "/switch")) {
    const std::string_view trimmed = trim(*args);
    // A bare "/switch host" or "/switch workspace" reaches this point with the keyword as its only
    // argument. Excluding both words keeps them from being taken for agent names.
    if (trimmed != "host" && trimmed != "workspace") host = parse_host_switch(trimmed);
  }
  if (!host) return std::nullopt;
  return command(
      ChannelCommand::LegacySwitchHost{std::move(host->agent), std::move(host->profile)});
}

}  // namespace

std::string normalize_command_text(std::string_view text) {
  return text::collapse_unicode_whitespace(text);
}

// Takes off one prefix at most: "qb status" and "qb /status" both give "/status", but "qb qb"
// gives "/qb", which parse_command does not know.
std::string strip_command_prefix(std::string_view text) {
  for (const std::string_view prefix : kPrefixes) {
    if (text == prefix) return "/help";
    if (const auto rest = after_word(text, prefix)) {
      const std::string_view trimmed = trim(*rest);
      return trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
    }
  }
  return std::string(text);
}

std::optional<HostSwitch> parse_host_switch(std::string_view text) {
  std::vector<std::string_view> words;
  // The views in `words` and `rest` point into this string, so it must stay alive until their text
  // has been copied into `host`.
  const std::string folded = text::collapse_unicode_whitespace(text);
  std::string_view rest = folded;
  // Stops after two words and ignores the rest, so "a b c" gives agent "a" and profile "b".
  while (!rest.empty() && words.size() < 2) {
    const auto space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  if (words.empty()) return std::nullopt;
  HostSwitch host;
  // With two words a "+" is not split: "a+b c" gives agent "a+b" and profile "c". A lone word is
  // cut at its first "+", so "a+b+c" gives agent "a" and profile "b+c", and "a+" gives agent "a"
  // without a profile.
  if (words.size() == 2) {
    host.agent = std::string(words[0]);
    host.profile = std::string(words[1]);
  } else if (const auto plus = words[0].find('+'); plus != std::string_view::npos) {
    host.agent = std::string(trim(words[0].substr(0, plus)));
    const std::string_view profile = trim(words[0].substr(plus + 1));
    if (!profile.empty()) host.profile = std::string(profile);
  } else {
    host.agent = std::string(words[0]);
  }
  // Reached with an empty agent by input such as "+p", where nothing stands before the plus.
  if (host.agent.empty()) return std::nullopt;
  return host;
}

std::string normalize_agent_command(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
}

// Compares the whole text, so "/stop now" does not count. parse_command has no entry for these two
// words and would return Unknown for them, so a caller that wants to cancel has to ask here.
bool is_cancel_command(std::string_view text) {
  const std::string stripped = strip_command_prefix(normalize_command_text(text));
  return stripped == "/stop" || stripped == "/cancel";
}

// Gives none only for text without a leading slash after the prefix is off, which leaves it an
// ordinary prompt. The words without arguments must match exactly, so "/new x" falls through to
// Unknown, as does "/pair" without a code. The returned command owns copies of its strings and
// does not point into `raw`.
std::optional<ChannelCommand> parse_command(std::string_view raw) {
  // Normalising comes first because the prefix and word tests look for exactly one space. It also
  // turns line breaks inside the arguments into spaces, including those of a command meant for the
  // agent.
  const std::string text = strip_command_prefix(normalize_command_text(raw));
  if (!text.starts_with('/')) return std::nullopt;
  if (text == "/new") return command(ChannelCommand::New{});
  if (text == "/close") return command(ChannelCommand::Close{});
  if (text == "/status") return command(ChannelCommand::Status{});
  if (text == "/help" || text == "/commands") return command(ChannelCommand::Help{});
  if (const auto code = after_word(text, "/pair"); code && !trim(*code).empty())
    return command(ChannelCommand::Pair{std::string(trim(*code))});
  if (const auto code = after_word(text, "/pickup"); code && !trim(*code).empty())
    return command(ChannelCommand::Pickup{std::string(trim(*code))});
  static constexpr std::array<std::pair<std::string_view, TargetKind>, 3> kTargets = {{
      {"/workspace", TargetKind::Workspace},
      {"/profile", TargetKind::Profile},
      {"/session", TargetKind::Session},
  }};
  for (const auto& [word, kind] : kTargets) {
    if (auto parsed = parse_target(text, word, kind)) return parsed;
  }
  if (auto parsed = parse_agent(text)) return parsed;
  if (auto parsed = parse_switch(text)) return parsed;
  return command(ChannelCommand::Unknown{text});
}

// The specific lambdas win over the generic one, which answers false for the remaining
// alternatives. A new command type would therefore silently count as not changing the session
// until it gets its own lambda here.
bool command_changes_session(const ChannelCommand& command) {
  return std::visit(util::Overloaded{
                        [](const ChannelCommand::Pickup&) { return true; },
                        [](const ChannelCommand::LegacySwitchWorkspace&) { return true; },
                        [](const Target& target) {
                          return target.id && (target.kind == TargetKind::Workspace ||
                                               target.kind == TargetKind::Session);
                        },
                        [](const auto&) { return false; },
                    },
                    command.kind);
}

namespace {

using Result = std::expected<json::Json, acp::AcpError>;
using workspace::threads::runtime::ThreadRuntimeHandle;

constexpr std::string_view kUiOnlyText =
    "Use the UI to start a new chat or to change workspace, agent, profile, or session.";
constexpr std::string_view kPreviewText =
    "Preview conversations stay in their workspace and cannot switch sessions.";

// Pairs the chat text with the handled response, so the caller's request ends as a success even
// when the text is a refusal.
Result reply(const PluginHost& channels, const RouteTarget& route, std::string text) {
  send_system_text(channels, route, std::move(text));
  return handled();
}

// Commands that browser and terminal chats do through their UI instead.
bool ui_only(const ChannelCommand& command) {
  return std::holds_alternative<ChannelCommand::New>(command.kind) ||
         std::holds_alternative<ChannelCommand::Close>(command.kind) ||
         std::holds_alternative<Target>(command.kind) ||
         std::holds_alternative<ChannelCommand::LegacySwitchWorkspace>(command.kind) ||
         std::holds_alternative<ChannelCommand::LegacySwitchHost>(command.kind);
}

// The status is a copy taken when the route was opened. It does not follow later changes, so read
// it again from the runtime after starting anything.
struct OpenedRoute {
  ThreadRuntimeHandle runtime;
  ThreadRuntimeStatus status;
};

// The route's thread runtime (a fresh route gets its thread) and its status.
boost::asio::awaitable<std::expected<OpenedRoute, acp::AcpError>> open_route(
    const ManagerPtr& manager, const RouteTarget& route) {
  auto opening = manager->open_route(route.route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(error_text(opened.error()));
  // Read before the handle is moved into the result; after that move `opened` must not be used to
  // reach the runtime.
  auto status = (*opened)->status();
  co_return OpenedRoute{std::move(*opened), std::move(status)};
}

// Adapts a step that yields no value to the Result type: its error is passed on, and success
// becomes the handled response without a chat text from here.
Result done(std::expected<void, acp::AcpError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return handled();
}

// Even a plain list opens the route, because each text is built from the current status. Asking
// for a list in a fresh chat therefore gives that chat a thread.
boost::asio::awaitable<Result> list_target(TargetKind kind, const ManagerPtr& manager,
                                           const PluginHost& channels, const RouteTarget& route) {
  auto opening = open_route(manager, route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const ThreadRuntimeStatus& status = opened->status;
  std::string text;
  switch (kind) {
    case TargetKind::Workspace: {
      auto loading = manager->load_workspace_projection();
      auto projection = co_await std::move(loading);
      if (!projection) co_return std::unexpected(error_text(projection.error()));
      std::vector<workspace::Workspace> listed;
      // Archived workspaces are left out of the list, even when the route's current workspace is
      // one of them.
      for (const auto& [id, ws] : projection->workspaces) {
        if (!ws.archived) listed.push_back(ws);
      }
      text = workspace_list_text(listed, status.workspace_id.as_str());
      break;
    }
    case TargetKind::Agent: {
      // The list is built on a blocking worker, so the coroutine's executor is free to run other
      // work meanwhile. The lambda owns its copy of the agent id.
      auto building =
          rt::spawn_blocking([agent = status.agent_id] { return agent_list_text(agent); });
      text = co_await std::move(building);
      break;
    }
    case TargetKind::Profile: {
      // The lambda holds a reference to the status in this coroutine's frame, so it relies on the
      // frame outliving the task. The co_await below must stay directly behind it.
      auto building = rt::spawn_blocking([&status] { return profile_list_text(status); });
      text = co_await std::move(building);
      break;
    }
    case TargetKind::Session: {
      auto listing = list_sessions(manager, status);
      const auto sessions = co_await std::move(listing);
      text = session_list_text(status, sessions);
      break;
    }
  }
  co_return reply(channels, route, std::move(text));
}

// Keeps the route's current agent and changes only the profile. The check runs before the start,
// so a refused profile ends as an invalid-params error carrying the refusal text, with no start
// requested.
boost::asio::awaitable<Result> switch_profile(const ManagerPtr& manager, const PluginHost& channels,
                                              const RouteTarget& route, std::string profile) {
  auto opening = open_route(manager, route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::string agent = opened->status.agent_id;
  // Captures copies, since `profile` and `agent` are both needed again for the start below.
  auto checking =
      rt::spawn_blocking([profile, agent] { return check_profile_for_agent(profile, agent); });
  if (auto refusal = co_await std::move(checking))
    co_return std::unexpected(
        acp::AcpError{acp::kInvalidParams, std::move(*refusal), std::nullopt});
  auto switching = start_for_route(manager, channels, route, agent, std::move(profile));
  co_return done(co_await std::move(switching));
}

// Sends the text to the agent as a prompt. The steps depend on each other: open the route, start
// its runtime, read the status, build the bridge handler from it, then send.
boost::asio::awaitable<Result> agent_command(const ManagerPtr& manager, const PluginHost& channels,
                                             const RouteTarget& route, std::string text) {
  auto opening = open_route(manager, route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto starting = spawn_runtime_start(manager, channels, route, opened->runtime, false, true);
  auto outcome = co_await std::move(starting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Any outcome other than Started ends the command as handled, and the text is not sent to the
  // agent.
  if (*outcome != HostStartOutcome::Started) co_return handled();
  // Read afresh, because the status in `opened` dates from before the start.
  const auto status = opened->runtime->status();
  const auto ex = co_await boost::asio::this_coro::executor;
  auto handler = ChannelBridgeHandler::create(ex, manager, channels, opened->runtime, status);
  // The command travels as an ordinary prompt with one text block, so "/agent compact" arrives at
  // the agent as the text "/compact".
  json::Json content = json::Json::array({json::Json{{"type", "text"}, {"text", std::move(text)}}});
  auto prompting = opened->runtime->send_prompt(route.route, route.reply_to, std::move(content),
                                                std::move(handler), std::nullopt);
  co_return co_await std::move(prompting);
}

// The new thread is made first and its runtime started second, so an error from the start comes
// back when the thread has already been renewed.
boost::asio::awaitable<Result> new_thread(const ManagerPtr& manager, const PluginHost& channels,
                                          const RouteTarget& route) {
  auto renewing = new_thread_for_route(manager, route.route, "user started a new thread");
  auto runtime = co_await std::move(renewing);
  if (!runtime) co_return std::unexpected(error_text(runtime.error()));
  auto starting = spawn_runtime_start(manager, channels, route, *runtime, true, true);
  auto outcome = co_await std::move(starting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (*outcome != HostStartOutcome::Started) co_return handled();
  // The id comes from the runtime returned by the renewal, so it names the new thread and not the
  // one it replaced.
  co_return reply(channels, route,
                  "Started new thread " + (*runtime)->status().thread_id.as_str() + ".");
}

// Closes the route without opening it first, so this path does not create a thread just to close
// it.
boost::asio::awaitable<Result> close_thread(const ManagerPtr& manager, const PluginHost& channels,
                                            const RouteTarget& route) {
  auto closing = manager->close_route(route.route, std::string("user closed"));
  if (auto closed = co_await std::move(closing); !closed)
    co_return std::unexpected(error_text(closed.error()));
  co_return reply(channels, route, "Thread closed. Use /new to start again.");
}

// Serves both "/workspace --switch" and "/switch workspace"; `legacy` is true only for the latter.
// No text is sent from here on success.
boost::asio::awaitable<Result> enter(const ManagerPtr& manager, const PluginHost& channels,
                                     const RouteTarget& route, std::string selector, bool legacy) {
  auto entering =
      enter_workspace(EnterWorkspace{std::move(selector), manager, channels, route, legacy});
  auto entered = co_await std::move(entering);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  co_return handled();
}

}  // namespace

// The parameters are taken by value so that they live in this coroutine's frame. The helpers below
// hold references to the manager, output and route across their own suspensions, so each helper
// must be awaited before this coroutine returns.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> handle_command(
    ChannelCommand command, std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    PluginHost output, RouteTarget route) {
  // Both refusals stand before the dispatch, so a refused command touches neither the manager nor
  // the route's thread. When both apply, as for a workspace switch, the UI text is the one sent.
  if (workspace::manager::is_local_ui_channel(route.route.channel_kind) && ui_only(command))
    co_return reply(output, route, std::string(kUiOnlyText));
  if (workspace::manager::preview_route_id(route.route) && command_changes_session(command))
    co_return reply(output, route, std::string(kPreviewText));

  // A reference into the command in this frame. The branches move strings out of it, which works
  // because every branch that does so also returns.
  auto& kind = command.kind;
  if (std::holds_alternative<ChannelCommand::Help>(kind))
    co_return reply(output, route, help_text());
  if (auto* unknown = std::get_if<ChannelCommand::Unknown>(&kind))
    co_return reply(output, route, "Unknown command: " + unknown->text);
  if (auto* pair = std::get_if<ChannelCommand::Pair>(&kind)) {
    // Pairing uses only the code and does not open the route, so it works in a chat that has no
    // thread yet.
    const bool paired = auth::pair::complete_from_channel(pair->code);
    co_return reply(output, route,
                    paired ? "Session paired." : "Pairing code is invalid or expired.");
  }
  if (std::holds_alternative<ChannelCommand::Status>(kind)) {
    auto opening = open_route(manager, route);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return reply(output, route, status_text(opened->status));
  }
  if (auto* target = std::get_if<Target>(&kind)) {
    // A missing id means a list. This test must come before the id is moved out below.
    if (!target->id) {
      auto listing = list_target(target->kind, manager, output, route);
      co_return co_await std::move(listing);
    }
    std::string id = std::move(*target->id);
    switch (target->kind) {
      case TargetKind::Workspace: {
        auto entering = enter(manager, output, route, std::move(id), false);
        co_return co_await std::move(entering);
      }
      case TargetKind::Agent: {
        // Passes no profile, whereas the profile case goes through switch_profile to check the
        // name against the current agent first.
        auto switching = start_for_route(manager, output, route, std::move(id), std::nullopt);
        co_return done(co_await std::move(switching));
      }
      case TargetKind::Profile: {
        auto switching = switch_profile(manager, output, route, std::move(id));
        co_return co_await std::move(switching);
      }
      case TargetKind::Session: {
        auto switching = switch_session(manager, output, route, std::move(id));
        co_return co_await std::move(switching);
      }
    }
  }
  if (auto* legacy = std::get_if<ChannelCommand::LegacySwitchWorkspace>(&kind)) {
    auto entering = enter(manager, output, route, std::move(legacy->selector), true);
    co_return co_await std::move(entering);
  }
  if (auto* host = std::get_if<ChannelCommand::LegacySwitchHost>(&kind)) {
    // Agent and profile go to the start together, without the check that switch_profile makes.
    // "/switch a1+p1" asks for agent "a1" with profile "p1".
    auto switching =
        start_for_route(manager, output, route, std::move(host->agent), std::move(host->profile));
    co_return done(co_await std::move(switching));
  }
  if (auto* agent = std::get_if<ChannelCommand::AgentCommand>(&kind)) {
    auto forwarding = agent_command(manager, output, route, std::move(agent->text));
    co_return co_await std::move(forwarding);
  }
  if (std::holds_alternative<ChannelCommand::New>(kind)) {
    auto renewing = new_thread(manager, output, route);
    co_return co_await std::move(renewing);
  }
  if (std::holds_alternative<ChannelCommand::Close>(kind)) {
    auto closing = close_thread(manager, output, route);
    co_return co_await std::move(closing);
  }
  // Pickup is the only alternative left once the branches above have returned, so std::get finds
  // it. A new command type without its own branch would end up here and throw
  // std::bad_variant_access.
  auto& pickup = std::get<ChannelCommand::Pickup>(kind);
  auto picking = pickup_handover(manager, output, route, std::move(pickup.code));
  co_return co_await std::move(picking);
}

}  // namespace qb::channels::prompt::handler
