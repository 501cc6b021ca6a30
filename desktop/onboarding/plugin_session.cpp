/*
 * Runs a plugin's sign-in script under node and exchanges requests with it over its pipes, keeping
 * at most one session per plugin id in a table. A start replaces the earlier session, sends the
 * method's start call and keeps the new session only if there is something to wait for; a wait
 * sends the matching call and then closes the session. The table lock is held just to find or move
 * entries, while a session's lock covers a whole exchange. Because of that, shutdown first raises
 * a watch signal, which ends a running exchange and frees the session lock.
 */
#include "desktop/onboarding/plugin_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <array>
#include <utility>
#include <vector>

#include "core/channels/launch_spec.h"
#include "core/fs/private_dir.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/plugins/registry.h"
#include "core/process/env/env.h"
#include "core/process/kill.h"
#include "core/rt/race.h"
#include "core/rt/time.h"
#include "core/search/line_rpc.h"
#include "core/text/unicode.h"

namespace qb::desktop::onboarding {

struct PluginAuthStartRequest {
  std::string plugin_id;
  // Handed on unchanged as the parameters of the script's start call.
  json::Json params;
};
struct PluginAuthWaitRequest {
  std::string plugin_id;
  json::Json params;
};
struct PluginAuthCancelRequest {
  std::string plugin_id;
};

}  // namespace qb::desktop::onboarding

template <>
struct qb::json::Describe<qb::desktop::onboarding::PluginAuthStartRequest> {
  using T = qb::desktop::onboarding::PluginAuthStartRequest;
  static constexpr std::string_view name = "PluginAuthStartRequest";
  static constexpr auto fields =
      std::tuple{field("pluginId", &T::plugin_id), field("params", &T::params)};
};
template <>
struct qb::json::Describe<qb::desktop::onboarding::PluginAuthWaitRequest> {
  using T = qb::desktop::onboarding::PluginAuthWaitRequest;
  static constexpr std::string_view name = "PluginAuthWaitRequest";
  static constexpr auto fields =
      std::tuple{field("pluginId", &T::plugin_id), field("params", &T::params)};
};
template <>
struct qb::json::Describe<qb::desktop::onboarding::PluginAuthCancelRequest> {
  using T = qb::desktop::onboarding::PluginAuthCancelRequest;
  static constexpr std::string_view name = "PluginAuthCancelRequest";
  static constexpr auto fields = std::tuple{field("pluginId", &T::plugin_id)};
};

namespace qb::desktop::onboarding {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop::onboarding::plugin_session";
namespace line_rpc = search::line_rpc;
using Result = std::expected<json::Json, std::string>;

// Ends when the signal is (or becomes) true, or when every sender is gone.
asio::awaitable<void> signalled(rt::WatchReceiver<bool> shutdown) {
  for (;;) {
    // The current value is read before waiting, so a signal raised before this coroutine first ran
    // isn't missed.
    if (shutdown.borrow_and_update()) break;
    const bool open = co_await shutdown.changed();
    if (!open) break;
  }
  co_return;
}

// A value that isn't an object, a missing key and a member that isn't a string all give an empty
// text, which start treats as no payload.
std::string text_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const json::Json* value = json::find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Reads a sign-in request record by the JSON reader's rules.
template <class Record>
std::expected<Record, std::string> read_request(const json::Json& request) {
  auto read = json::from_json<Record>(request);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace

// Gives the start call, the wait call and the key of the start result that must hold text for the
// session to be kept.
AuthMethodNames method_names(PluginAuthMethod method) {
  if (method == PluginAuthMethod::PairingCode)
    return {"login_pair_start", "login_pair_wait", "pairingCode"};
  return {"login_qr_start", "login_qr_wait", "qrcodeUrl"};
}

// The plugin's own order decides, and unknown words are passed over: "other", "pairing_code",
// "qrcode_login" gives PairingCode.
std::optional<PluginAuthMethod> first_supported_method(const std::vector<std::string>& methods) {
  for (const auto& method : methods) {
    if (method == "qrcode_login") return PluginAuthMethod::QrCode;
    if (method == "pairing_code") return PluginAuthMethod::PairingCode;
  }
  return std::nullopt;
}

std::expected<PluginAuthTarget, std::string> resolve_auth_target(std::string_view plugin_id) {
  auto plugin = plugins::find_channel_plugin(plugin_id);
  if (!plugin) return std::unexpected(fmt::format("plugin '{}' not found or not built", plugin_id));
  const auto script = plugin->dir / "dist" / "auth-standalone.js";
  // The overloads with an error code don't throw on a file system error, so a path that can't be
  // examined gets the same answer as a missing script.
  std::error_code ec;
  (void)std::filesystem::status(script, ec);
  if (ec || !std::filesystem::exists(script, ec))
    return std::unexpected(
        fmt::format("auth script not found for plugin '{}' at {}", plugin_id, script.string()));
  const auto& auth = plugin->manifest.capabilities.auth;
  // A plugin that declares no auth capability ends up with the same error as one that lists only
  // unsupported methods.
  auto method = auth ? first_supported_method(auth->methods) : std::nullopt;
  if (!method)
    return std::unexpected(fmt::format("plugin '{}' has no supported auth method", plugin_id));
  return PluginAuthTarget{std::string(plugin_id), script, plugin->dir, *method};
}

// The target is held by reference, so the caller must keep it alive until this coroutine has
// finished; start keeps it in its own frame.
asio::awaitable<std::expected<StartedSession, std::string>> start_session(
    const PluginAuthTarget& target, Limits limits) {
  const auto& id = target.plugin_id;
  const auto dirs = channels::channel_instance_dirs(id);
  // Both directories must exist before the spawn, because the script is given the state
  // directory's path in its environment.
  if (!fs::create_private_dirs(dirs.cache_dir) || !fs::create_private_dirs(dirs.state_dir))
    co_return std::unexpected(fmt::format("preparing runtime directories for plugin '{}'", id));

  process::Command command;
  command.program = "node";
  command.args = {target.script.string()};
  for (auto& [name, value] : process::env::child_path()) command.env.emplace_back(name, value);
  command.env.emplace_back("QUILLBAY_PLUGIN_STATE_DIR", dirs.state_dir.string());
  command.cwd = target.plugin_dir;
  command.in = command.out = command.err = process::Stdio::Piped;
  auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(ex, command);
  if (!child) co_return std::unexpected(fmt::format("failed to spawn node for plugin '{}'", id));
  auto in = child->take_stdin();
  if (!in) co_return std::unexpected(std::string("stdin unavailable"));
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(std::string("stdout unavailable"));
  // The error stream is read by a detached coroutine that owns it, so logging goes on after this
  // function returns. If nobody read the pipe, a script that writes a lot to it could fill it and
  // block.
  if (auto err = child->take_stderr()) {
    auto logger =
        line_rpc::log_lines(std::move(*err), kTarget, fmt::format("[onboarding:{}] ", id));
    asio::co_spawn(ex, std::move(logger), asio::detached);
  }

  // The handshake below uses request id 1, so the session's counter starts at 2.
  PluginSession session{id, std::move(*child), std::move(*in), std::move(*out), {}, 2};
  const line_rpc::ExchangeTexts texts{
      "serializing initialize",      "writing initialize",
      "reading initialize response", fmt::format("'{}' exited before initialize completed", id),
      "parsing initialize response", "init error"};
  auto handshake =
      line_rpc::exchange(session.in, session.out, session.buffer, 1,
                         line_rpc::request_line(1, "initialize", json::Json::object()), texts);
  // The result has two layers: an empty outer value means that time ran out, while the inner one
  // carries the exchange's own error. The session may be moved into its entry only after this,
  // since the handshake refers to its streams and buffer.
  auto shaken = co_await rt::with_timeout(limits.request, std::move(handshake));
  if (!shaken)
    co_return std::unexpected(fmt::format("'{}' did not complete initialize in time", id));
  if (!*shaken) co_return std::unexpected(std::move(shaken->error()));

  // The signal exists before the entry is published. The receiver is returned beside the entry, so
  // start can notice a cancel that arrives before its request is sent.
  auto [sender, receiver] = rt::watch_channel(false);
  PluginSessionEntry entry{std::make_shared<rt::Mutex<PluginSession>>(std::move(session)),
                           std::move(sender), target.method};
  co_return StartedSession{std::move(entry), std::move(receiver)};
}

// The caller must hold the session's lock for the whole call, because the id counter, the streams
// and the buffer are shared by all requests of the session.
asio::awaitable<Result> request(PluginSession& session, std::string_view method,
                                const json::Json& params, rt::WatchReceiver<bool> shutdown,
                                Limits limits) {
  const std::string cancelled = fmt::format("plugin request '{}' was cancelled", method);
  // The number is used up even if the request then fails, so an answer to an abandoned request
  // can't carry the id of a later one.
  const std::uint64_t id = session.next_id++;
  std::string line;
  try {
    line = line_rpc::request_line(id, method, params);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("serializing request"));
  }
  // The session may have been told to shut down while the caller waited for its lock; in that case
  // nothing is written to the script.
  if (shutdown.borrow()) co_return std::unexpected(cancelled);
  const line_rpc::ExchangeTexts texts{
      "serializing request", fmt::format("writing request '{}'", method),
      "reading response",    fmt::format("plugin request '{}' ended without a response", method),
      "parsing response",    "unknown plugin error"};
  auto exchanged =
      line_rpc::exchange(session.in, session.out, session.buffer, id, std::move(line), texts);
  auto bounded = rt::with_timeout(limits.request, std::move(exchanged));
  auto guard = signalled(std::move(shutdown));
  // The cancel signal races the exchange, which has its own time limit. Whichever ends first
  // decides, so a long sign-in wait can be broken off at once.
  auto outcome = co_await rt::race_guarded(std::move(guard), std::move(bounded));
  if (outcome.guard_first) co_return std::unexpected(cancelled);
  // Three layers are opened in turn: whether the step produced a value, whether it finished in
  // time, and last the exchange's own result or error.
  if (outcome.step_error || !outcome.step_value)
    co_return std::unexpected(std::string("reading response"));
  if (!*outcome.step_value)
    co_return std::unexpected(fmt::format("plugin request '{}' timed out", method));
  co_return std::move(**outcome.step_value);
}

asio::awaitable<void> shutdown(PluginSessionEntry entry, Limits limits) {
  // The signal must precede the lock. A running request holds that lock, and without the signal
  // this would wait until the request was answered or timed out.
  entry.shutdown_sender.send(true);
  auto session = co_await entry.session->lock();
  const std::uint64_t id = session->next_id++;
  const std::string line = line_rpc::request_line(id, "shutdown", json::Json::object());
  // A failed write comes back as a value instead of an exception and is ignored, as the wait below
  // settles whether the script has ended. The line stays in this frame while the write refers to
  // it.
  auto write =
      asio::async_write(session->in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)co_await rt::with_timeout(limits.shutdown_grace, std::move(write));
  auto ended = co_await session->child.wait_for(limits.shutdown_grace);
  // A failed wait and an expired one both lead to the kill, which covers the script's whole
  // process tree. The write, this wait and the one after the kill each have their own grace: with
  // 2 seconds, they can take about 6 together.
  if (!ended || !*ended) {
    if (auto pid = session->child.id()) process::kill::kill_tree_now(*pid);
    (void)co_await session->child.wait_for(limits.shutdown_grace);
  }
}

asio::awaitable<std::optional<PluginSessionEntry>> OnboardingSessions::take(
    const std::string& plugin_id) {
  // Removing the entry under the lock hands it to a single caller, so a cancel and a start that
  // run together can't both shut down the same session.
  auto table = co_await table_.lock();
  auto node = table->extract(plugin_id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

asio::awaitable<std::optional<PluginSessionEntry>> OnboardingSessions::take_session_if_current(
    const std::string& plugin_id, const SessionHandle& session) {
  auto table = co_await table_.lock();
  auto it = table->find(plugin_id);
  // Compares the session handles and not just the ids: a start or wait that finishes late must not
  // remove a newer session registered under the same plugin id.
  if (it == table->end() || it->second.session != session) co_return std::nullopt;
  auto node = table->extract(it);
  co_return std::move(node.mapped());
}

asio::awaitable<Result> OnboardingSessions::start(json::Json request_json) {
  auto read = read_request<PluginAuthStartRequest>(request_json);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string id = read->plugin_id;
  // Resolved before the earlier session is touched, so a request for an unknown or unbuilt plugin
  // leaves a running sign-in as it was.
  auto target = resolve_auth_target(id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto earlier = co_await take(id)) co_await shutdown(std::move(*earlier), limits_);

  auto started = co_await start_session(*target, limits_);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const SessionHandle handle = started->entry.session;
  const auto names = method_names(started->entry.method);
  std::optional<PluginSessionEntry> displaced;
  {
    auto table = co_await table_.lock();
    // Another start for this id may have registered its session while this one was launching its
    // script. The exchange happens under one hold of the lock, and the displaced session is shut
    // down after the release, so its grace times don't hold up the table.
    if (auto node = table->extract(id); !node.empty()) displaced = std::move(node.mapped());
    // Entered before the start call is sent, so that cancel can find and interrupt the session
    // during that call.
    table->emplace(id, started->entry);
  }
  if (displaced) co_await shutdown(std::move(*displaced), limits_);

  Result result;
  {
    // This lock must be released before the cleanup below, because shutdown takes the same lock
    // and would otherwise wait for itself.
    auto session = co_await handle->lock();
    result = co_await request(*session, names.start, read->params, std::move(started->shutdown),
                              limits_);
  }
  bool keep = false;
  if (result) {
    const json::Json* connected =
        result->is_object() ? json::find_member(*result, "alreadyConnected") : nullptr;
    const bool already = connected != nullptr && connected->is_boolean() && connected->get<bool>();
    // Kept only while a wait can follow: {"qrcodeUrl": "abc"} keeps the session, whereas an empty
    // or missing payload, "alreadyConnected": true or a failed call closes it. The caller gets the
    // result unchanged in either case.
    keep = !already && !text_member(*result, names.payload_key).empty();
  }
  if (!keep) {
    if (auto current = co_await take_session_if_current(id, handle))
      co_await shutdown(std::move(*current), limits_);
  }
  co_return result;
}

asio::awaitable<Result> OnboardingSessions::wait(json::Json request_json) {
  auto read = read_request<PluginAuthWaitRequest>(request_json);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string id = read->plugin_id;
  std::optional<PluginSessionEntry> entry;
  {
    auto table = co_await table_.lock();
    // The entry is copied and stays in the table, so cancel can still reach the session during the
    // wait. The shared handle keeps the session alive even if the entry is taken out meanwhile.
    if (auto it = table->find(id); it != table->end()) entry = it->second;
  }
  if (!entry) co_return std::unexpected(fmt::format("auth session for '{}' not started", id));
  Result result;
  {
    auto session = co_await entry->session->lock();
    result = co_await request(*session, method_names(entry->method).wait, read->params,
                              entry->shutdown_sender.subscribe(), limits_);
  }
  // One wait ends the session whatever its result, so trying again after a timeout needs a new
  // start. If cancel or a new start has already taken the entry, nothing is found here and the
  // session isn't shut down twice.
  if (auto current = co_await take_session_if_current(id, entry->session))
    co_await shutdown(std::move(*current), limits_);
  co_return result;
}

asio::awaitable<Result> OnboardingSessions::cancel(json::Json request_json) {
  auto read = read_request<PluginAuthCancelRequest>(request_json);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Cancelling a plugin that has no session is no error; the answer is null either way.
  if (auto entry = co_await take(read->plugin_id)) co_await shutdown(std::move(*entry), limits_);
  co_return json::Json(nullptr);
}

asio::awaitable<void> OnboardingSessions::close_all() {
  std::map<std::string, PluginSessionEntry> all;
  {
    auto table = co_await table_.lock();
    // The swap empties the table in one step and frees its lock before the slow part. The sessions
    // are then shut down one after another, so their grace times add up.
    all.swap(*table);
  }
  for (auto& [id, entry] : all) co_await shutdown(std::move(entry), limits_);
}

OnboardingSessions& onboarding_sessions() {
  // Never destroyed: a session still open at exit holds pipes of the runtime, which is gone by
  // then; its script dies with the program through the children's parent-death signal.
  static auto* sessions = new OnboardingSessions();
  return *sessions;
}

}  // namespace qb::desktop::onboarding
