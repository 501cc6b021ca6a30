/*
 * Implements MCP tools that send a workspace file to the current chat, issue a handover code, find
 * an agent's session id and register a workspace, plus the path, argument and route helpers they
 * use. Each tool reads its arguments first and answers a missing required one with a JSON-RPC
 * invalid-params error; later failures come back as tool results that carry an error text. The
 * tools are coroutines that take `arguments` and `state` by reference and start only when awaited,
 * so the caller must keep both alive until the tool has finished. Running threads are reached
 * through `state.channels->workspaces`, which is checked for null before use.
 */
#include "server/mcp/tools.h"

#include <system_error>
#include <utility>

#include "core/agents/runtime/command.h"
#include "core/channels/output.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/fs/paths.h"
#include "core/json/parse.h"
#include "core/launch_sessions/listing.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/profile_id.h"
#include "core/log/log.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "core/workspace/handover/handover.h"
#include "core/workspace/roots/roots.h"
#include "server/mcp/jsonrpc.h"

namespace qb::server::mcp::tools {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "server::web_server::mcp::tools";

// Returns a pointer into `value`, so it is usable only while `value` lives and is unchanged. A
// non-object and an absent key both give null; a key holding JSON null gives a pointer to that
// null.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

// Keeps the text exactly as sent, blanks and empty string included, unlike string_arg, which trims
// and drops blank text. A value of another type counts as absent.
std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// string_arg of `key`, else of `alias`.
std::optional<std::string> string_arg_or(const Json& arguments, std::string_view key,
                                         std::string_view alias) {
  // A blank `key` also falls through to the alias: {"launch_id":" ","launchId":"L1"} gives "L1".
  if (auto value = string_arg(arguments, key)) return value;
  return string_arg(arguments, alias);
}

// canonical() follows symlinks, removes ".." and needs the path to exist, so a missing file and an
// unreadable parent folder both end as nullopt.
std::optional<fs::path> resolve_on_disk(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// "file:" URL of an absolute local path: every byte outside the unreserved set and "/" is
// percent-encoded.
std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The byte has to be unsigned: as a negative char, `c >> 4` would index before the start of
  // kHex. A space (0x20) becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : path.string()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::string display(const fs::path& path) {
  return text::path_display(path);
}

// The handover's registered-workspace test: inside the default workspace or the data folder's
// "workspaces" folder, or one of the configured roots itself.
bool handover_workspace_registered(const fs::path& cwd) {
  auto settings = config::load_settings();
  if (path_within(cwd, normalize_path(settings->default_workspace))) return true;
  if (path_within(cwd, normalize_path(config::workspaces_dir()))) return true;
  for (const auto& root : config::workspace_roots(*settings)) {
    if (config::paths_equal(cwd, normalize_path(root))) return true;
  }
  return false;
}

// Matches the kind exactly as the caller wrote it; other spellings get the general hint.
std::string session_hint(std::string_view agent_kind) {
  if (agent_kind == "codex") return "In Codex CLI, run `codex resume` to see recent sessions.";
  if (agent_kind == "claude") return "In Claude Code, you can find it by running /status.";
  if (agent_kind == "gemini") return "In Gemini CLI, run /resume to browse recent sessions.";
  return "Check your agent's session history.";
}

enum class Registration { Refused, Already, Registered, Failed };

// `error` has meaning only for Failed and `refusal` only for Refused. The other outcomes leave
// `refusal` at its default Missing, so look at `kind` before reading it.
struct RegistrationOutcome {
  Registration kind = Registration::Failed;
  std::string error;
  workspace::roots::WorkspaceRefusal refusal = workspace::roots::WorkspaceRefusal::Missing;
};

// Does blocking file work, so register_workspace runs it through rt::spawn_blocking. The folder
// check comes first: a root that is already listed but no longer passes the check is reported as
// Refused, not Already.
RegistrationOutcome register_blocking(const fs::path& path) {
  // The HTTP endpoint's rule; the entry keeps the path as the agent gave it.
  if (auto checked = workspace::roots::registrable_workspace(path); !checked)
    return {Registration::Refused, {}, checked.error()};
  // An unreadable settings file ends the registration here, before add_workspace is called.
  auto settings = config::read_settings_value();
  if (!settings) return {Registration::Failed, settings.error()};
  if (workspace::roots::is_workspace_root(*settings, path)) return {Registration::Already, {}};
  if (auto added = workspace::roots::add_workspace(path); !added) {
    return {Registration::Failed, added.error()};
  }
  return {Registration::Registered, {}};
}

}  // namespace

// Treats blank text as absent: " codex " gives "codex", while "  " and the number 5 give nullopt.
// Callers can therefore rely on a non-empty result.
std::optional<std::string> string_arg(const Json& arguments, std::string_view key) {
  auto value = text_member(arguments, key);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The channel kind fills the first two fields: ("web", "c1") gives {"web", "web", "c1"} with the
// last two unset. get_session_id opens a route with this key, so another field layout would look
// up another route.
RouteKey route_key(std::string_view channel_kind, std::string_view chat_id) {
  return RouteKey{std::string(channel_kind), std::string(channel_kind), std::string(chat_id),
                  std::nullopt, std::nullopt};
}

// Looks for the id in a fixed order: the turn metadata's `thread_id`, then `threadId` and
// `thread_id` of the outer object, and the turn metadata's `session_id` last. With turn metadata
// {"session_id":"s"} and an outer `threadId` of "t", the result is "t".
std::optional<std::string> codex_meta_thread_id(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  std::optional<Json> turn;
  if (const Json* raw = member(*meta, "x-codex-turn-metadata")) {
    if (raw->is_object()) {
      turn = *raw;
    } else if (raw->is_string()) {
      // The turn metadata may also arrive as JSON text inside a string. Text that doesn't parse,
      // or isn't an object, is ignored and the outer fields are still tried.
      auto parsed = json::parse(raw->get<std::string>());
      if (parsed && parsed->is_object()) turn = std::move(*parsed);
    }
  }
  if (turn) {
    if (auto id = string_arg(*turn, "thread_id")) return id;
  }
  if (auto id = string_arg(*meta, "threadId")) return id;
  if (auto id = string_arg(*meta, "thread_id")) return id;
  if (turn) return string_arg(*turn, "session_id");
  return std::nullopt;
}

fs::path normalize_path(const fs::path& path) {
  return workspace::roots::normalize_workspace_path(path);
}

// Hands over just the two path strings, so both sides must already be in the same form: both
// through normalize_path, or both resolved on disk as in send_file.
bool path_within(const fs::path& path, const fs::path& base) {
  return qb::fs::paths::within(path.native(), base.native());
}

std::optional<std::string> latest_session(std::string_view agent, const fs::path& dir) {
  auto entry = launch_sessions::list_for_preview(agent, dir);
  if (!entry) return std::nullopt;
  return entry->session_id;
}

// Links a launch to the session seen for it, as a side effect of get_session_id. Without a launch
// id, or without both an agent and a launch target, it does nothing. `source` tells which lookup
// step found the session.
void record_observed_launch(const Json& arguments, const std::optional<std::string>& agent,
                            std::string_view session_id, std::string_view source) {
  auto launch_target = string_arg_or(arguments, "launch_target", "launchTarget");
  // A blank agent counts as none, and the launch target then stands in for it.
  std::optional<std::string> agent_id =
      agent && !text::trim_unicode_whitespace(*agent).empty() ? agent : launch_target;
  if (!agent_id) return;
  auto launch_id = string_arg_or(arguments, "launch_id", "launchId");
  if (!launch_id) return;
  auto profile_id = string_arg_or(arguments, "profile_id", "profileId");
  std::optional<fs::path> workspace;
  if (auto cwd = string_arg(arguments, "cwd")) workspace = normalize_path(*cwd);
  // This view points into `profile_id`, which has to stay unchanged until the recording call
  // returns.
  std::optional<std::string_view> profile;
  if (profile_id) profile = *profile_id;
  auto recorded = launch_sessions::record_observed_session(*launch_id, *agent_id, profile,
                                                           workspace, session_id, source);
  // A failed record is only logged, because the caller already has the session id and still
  // returns it.
  if (!recorded) {
    log::write(log::Level::Warn, kLogTarget, "failed to record MCP-observed launch session",
               {{"error", recorded.error()}, {"launch_id", *launch_id}, {"agent_kind", *agent_id}});
  }
}

std::string not_registered_text(std::string_view cwd) {
  return "Workspace " + std::string(cwd) +
         " is not registered in Quillbay.\nUse the `qb_mcp_register_workspace` tool to add it "
         "first, then retry.";
}

// Returns nullopt when the workspace is registered and the message to show when it isn't. Anything
// inside the workspaces folder passes, but a configured root must match as a whole: with root /w,
// a cwd of /w/sub is not accepted on account of that root. The message quotes `cwd` as the caller
// gave it, not its normalized form.
std::optional<std::string> unregistered_workspace_text(const std::string& cwd) {
  const fs::path canonical = normalize_path(cwd);
  auto settings = config::load_settings();
  if (path_within(canonical, normalize_path(config::workspaces_dir()))) return std::nullopt;
  for (const auto& root : config::workspace_roots(*settings)) {
    if (config::paths_equal(canonical, normalize_path(root))) return std::nullopt;
  }
  return not_registered_text(cwd);
}

asio::awaitable<Json> send_file(Json id, const Json& arguments, const WebServerState& state) {
  auto thread_id = string_arg(arguments, "thread_id");
  if (!thread_id) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: thread_id");
  }
  auto file = string_arg(arguments, "file");
  if (!file) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: file");
  }
  if (!state.channels || !state.channels->workspaces) {
    co_return tool_result_error(std::move(id), "Failed to load thread runtime " + *thread_id +
                                                   ": workspace manager is unavailable");
  }
  const workspace::WorkspaceThreadId loading_key(*thread_id);
  auto loading = state.channels->workspaces->thread_runtime(loading_key);
  auto runtime = co_await std::move(loading);
  if (!runtime) {
    co_return tool_result_error(std::move(id), "Failed to load thread runtime " + *thread_id +
                                                   ": " + runtime.error().chained());
  }
  // The file goes to the chat that started the running turn, so without a turn there is no route
  // to send it to.
  auto turn = (*runtime)->active_turn()->current();
  if (!turn) {
    co_return tool_result_error(
        std::move(id), "qb_mcp_send_file can only be called during an active Quillbay turn.");
  }
  // One copy of the status supplies both the session id and the working folder, so the two belong
  // to the same moment.
  const auto status = (*runtime)->status();
  if (!status.session_id) {
    co_return tool_result_error(std::move(id),
                                "The active thread does not have an agent session yet.");
  }
  // The workspace is resolved like the file, or the containment test below would compare unlike
  // paths. If /w is a link to /data/w, then /w/a.txt resolves to /data/w/a.txt, which is not
  // inside the text "/w".
  auto workspace_dir = resolve_on_disk(status.cwd);
  if (!workspace_dir) {
    co_return tool_result_error(std::move(id),
                                "Failed to resolve workspace " + display(status.cwd));
  }
  const fs::path requested(*file);
  // A relative name starts at the workspace, not at the server's own working folder: "out/a.txt"
  // becomes /data/w/out/a.txt.
  const fs::path candidate = requested.is_absolute() ? requested : *workspace_dir / requested;
  auto resolved = resolve_on_disk(candidate);
  if (!resolved)
    co_return tool_result_error(std::move(id), "File not found: " + display(candidate));
  // Has to test the resolved path: "sub/../../x" or a link that leads out of the workspace only
  // shows its real place after resolving.
  if (!path_within(*resolved, *workspace_dir)) {
    co_return tool_result_error(std::move(id), "File must be inside the active workspace.");
  }
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec)) {
    co_return tool_result_error(std::move(id), "Path is not a file: " + display(*resolved));
  }
  // The name goes into JSON and into the replies, so it is converted to UTF-8 and may lose odd
  // bytes; the URI keeps the exact bytes in percent-encoded form.
  std::string name = resolved->has_filename() ? text::to_utf8_lossy(resolved->filename().string())
                                              : std::string("attachment");
  Json content = Json::object();
  content["type"] = "resource_link";
  content["name"] = name;
  content["uri"] = file_url(*resolved);
  const auto size = fs::file_size(*resolved, ec);
  // The size is optional: when it can't be read, the link is sent without it.
  if (!ec) content["size"] = static_cast<std::int64_t>(size);
  Json update = Json::object();
  update["sessionUpdate"] = "agent_message_chunk";
  update["content"] = std::move(content);
  Json notification = Json::object();
  notification["sessionId"] = *status.session_id;
  notification["update"] = std::move(update);
  // Success means only that the output was queued, which is why the reply says "Queued" and
  // doesn't claim delivery.
  auto queued = state.channels->plugin_host.send_output(channels::ChannelOutput{
      channels::ChannelOutput::RawAcp{turn->route, std::move(notification)}});
  if (!queued) {
    co_return tool_result_error(
        std::move(id),
        "Failed to queue `" + name + "` for delivery: the channel output has stopped.");
  }
  co_return tool_result_ok(
      std::move(id), "Queued `" + name + "` for delivery to the current Quillbay conversation.");
}

// Runs its checks from the cheapest argument tests to the session lookup, and issues a code only
// after all of them pass. The code is tied to the agent kind, session, normalized folder and
// profile selection.
asio::awaitable<Json> prepare_handover(Json id, const Json& arguments) {
  auto cwd = text_member(arguments, "cwd");
  if (!cwd) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: cwd");
  }
  auto session_id = text_member(arguments, "session_id");
  auto agent_kind = text_member(arguments, "agent_kind");
  if (!agent_kind) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: agent_kind");
  }
  auto selection_text = text_member(arguments, "profile_id");
  // Stays unset when no profile was sent, so the normalizer can tell an absent id from an empty
  // one.
  std::optional<std::string_view> selection_view;
  if (selection_text) selection_view = *selection_text;
  const std::string selection = launch_sessions::normalize_profile_id(selection_view);
  // Only an explicitly chosen profile is checked here: it must load and offer a connection for the
  // agent's canonical id. Other selections go into the handover target unchecked.
  if (agents::runtime::is_explicit_choice(selection)) {
    auto agent = resources::canonical_agent_id(*agent_kind);
    if (!agent) co_return tool_result_error(std::move(id), agent.error());
    auto profile = profiles::load_profile(selection);
    if (!profile) {
      co_return tool_result_error(std::move(id), "Profile '" + selection + "' was not found.");
    }
    if (!profiles::resolve_agent_connection(*profile, *agent)) {
      co_return tool_result_error(
          std::move(id), "Profile '" + selection + "' cannot launch agent '" + *agent + "'.");
    }
  }
  const fs::path dir = normalize_path(*cwd);
  const std::string dir_text = display(dir);
  if (!handover_workspace_registered(dir)) {
    co_return tool_result_error(std::move(id), not_registered_text(dir_text));
  }
  std::string session;
  // An empty session_id counts as not given and leads to the lookup of the latest session for this
  // agent and folder.
  if (session_id && !session_id->empty()) {
    session = *session_id;
  } else if (auto found = latest_session(*agent_kind, dir)) {
    session = *found;
  } else {
    co_return tool_result_error(
        std::move(id),
        "Could not auto-discover session ID. Please provide your session_id explicitly.\n" +
            session_hint(*agent_kind));
  }
  auto issuing = workspace::handover::issue_code(
      workspace::handover::HandoverTarget{*agent_kind, session, dir_text, selection});
  auto code = co_await std::move(issuing);
  if (!code) co_return tool_result_error(std::move(id), code.error());
  co_return tool_result_ok(
      std::move(id),
      "Handover prepared.\n\nTell the user to send this command in any IM chat connected to "
      "Quillbay:\n/pickup " +
          *code +
          "\n\nThe code expires in 2 minutes. After sending the command, the user's next message "
          "will resume this session.");
}

// Tries the sources in order of how directly they name the session: the argument, the route's
// running thread, Codex metadata, then the latest session listed for the folder. The first hit is
// recorded and returned.
asio::awaitable<Json> get_session_id(Json id, const Json& arguments,
                                     const std::optional<Json>& meta, const WebServerState& state) {
  auto agent_kind = string_arg_or(arguments, "agent_kind", "agent_type");
  if (auto session = string_arg(arguments, "session_id")) {
    record_observed_launch(arguments, agent_kind, *session, "argument");
    co_return tool_result_ok(std::move(id), *session);
  }
  auto channel_kind = string_arg(arguments, "channel_kind");
  auto chat_id = string_arg(arguments, "chat_id");
  // Both values are needed to form a route; with just one, the later steps are tried. Once both
  // are given, the route decides alone, and a miss doesn't fall back to metadata or the folder.
  if (channel_kind && chat_id) {
    constexpr std::string_view kNoSession =
        "No active session found for this route. The agent session may not have started yet.";
    if (!state.channels || !state.channels->workspaces)
      co_return tool_result_error(std::move(id), kNoSession);
    const RouteKey route = route_key(*channel_kind, *chat_id);
    auto opening = state.channels->workspaces->open_route(route);
    auto runtime = co_await std::move(opening);
    // A failed opening and an empty runtime pointer get the same answer, and both must be ruled
    // out before the status is read.
    if (!runtime || !*runtime) co_return tool_result_error(std::move(id), kNoSession);
    auto session = (*runtime)->status().session_id;
    if (!session) co_return tool_result_error(std::move(id), kNoSession);
    record_observed_launch(arguments, agent_kind, *session, "route");
    co_return tool_result_ok(std::move(id), *session);
  }
  // For "codex" the metadata is the last source: a miss ends here even when `cwd` is given, so the
  // latest session in the folder is never offered as the calling one.
  if (agent_kind && *agent_kind == "codex") {
    if (auto session = codex_meta_thread_id(meta)) {
      record_observed_launch(arguments, agent_kind, *session, "codex-mcp-metadata");
      co_return tool_result_ok(std::move(id), *session);
    }
    co_return tool_result_error(std::move(id),
                                "Codex did not provide a session ID in MCP metadata. Retry from "
                                "Codex, or pass session_id explicitly.");
  }
  auto cwd = string_arg(arguments, "cwd");
  if (agent_kind && cwd) {
    if (auto session = latest_session(*agent_kind, normalize_path(*cwd))) {
      record_observed_launch(arguments, agent_kind, *session, "auto-discovery");
      co_return tool_result_ok(std::move(id), *session);
    }
  }
  // With an agent kind the request was well formed but found nothing, so it gets a tool error;
  // without one it falls to the invalid-params error below.
  if (agent_kind) {
    co_return tool_result_error(
        std::move(id), "Could not resolve session ID for agent_kind '" + *agent_kind +
                           "'. Pass session_id explicitly or provide channel_kind/chat_id for a "
                           "Quillbay-managed session.");
  }
  co_return jsonrpc::error_response(
      std::move(id), kInvalidParams,
      "Missing required arguments: provide session_id, channel_kind/chat_id, or agent_kind");
}

asio::awaitable<Json> register_workspace(Json id, const Json& arguments) {
  auto cwd = text_member(arguments, "cwd");
  if (!cwd) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: cwd");
  }
  RegistrationOutcome outcome;
  try {
    // The lambda owns its copy of the path, so the work on the other thread doesn't depend on this
    // coroutine's locals.
    auto work = rt::spawn_blocking([path = fs::path(*cwd)] { return register_blocking(path); });
    outcome = co_await std::move(work);
  } catch (const std::exception& e) {
    // An exception from the blocking work becomes an ordinary Failed outcome, so the caller still
    // gets a reply under its request id.
    outcome = {Registration::Failed, e.what()};
  }
  switch (outcome.kind) {
    case Registration::Registered:
      co_return tool_result_ok(std::move(id), "Workspace " + *cwd + " registered successfully.");
    case Registration::Already:
      // Registering the same folder again is a success, so an agent can repeat the call without
      // harm.
      co_return tool_result_ok(std::move(id), "Workspace " + *cwd + " is already registered.");
    case Registration::Refused:
      if (outcome.refusal == workspace::roots::WorkspaceRefusal::Missing)
        co_return tool_result_error(std::move(id), "Directory does not exist: " + *cwd);
      co_return tool_result_error(std::move(id),
                                  workspace::roots::refusal_text(outcome.refusal, *cwd));
    case Registration::Failed:
      break;
  }
  co_return tool_result_error(std::move(id), "Failed to update settings: " + outcome.error);
}

}  // namespace qb::server::mcp::tools
