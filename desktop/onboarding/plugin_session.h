#pragma once

// Signing a channel plugin in to its messaging account: the plugin's sign-in script
// (dist/auth-standalone.js) runs under node, one process per plugin id, and speaks JSON-RPC 2.0
// with one compact JSON object per line over its standard streams. A session lives from a start
// until its wait ends, the user cancels, or a newer start for the same plugin replaces it.
//
// Every handshake and request is bounded (Limits::request); a shutdown asks the script to stop,
// waits a short while (Limits::shutdown_grace) and then kills the process group.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/process/child.h"
#include "core/rt/mutex.h"
#include "core/rt/watch.h"

namespace qb::desktop::onboarding {

enum class PluginAuthMethod { QrCode, PairingCode };

struct AuthMethodNames {
  std::string_view start;
  std::string_view wait;
  std::string_view payload_key;
};
AuthMethodNames method_names(PluginAuthMethod method);

struct PluginAuthTarget {
  std::string plugin_id;
  std::filesystem::path script;
  std::filesystem::path plugin_dir;
  PluginAuthMethod method = PluginAuthMethod::QrCode;
};

// The first of "qrcode_login" and "pairing_code" among the manifest's auth methods; none when
// neither is there.
std::optional<PluginAuthMethod> first_supported_method(const std::vector<std::string>& methods);

// The installed channel plugin's sign-in target. Errors: "plugin '<id>' not found or not built",
// "auth script not found for plugin '<id>' at <path>", "plugin '<id>' has no supported auth
// method".
std::expected<PluginAuthTarget, std::string> resolve_auth_target(std::string_view plugin_id);

struct Limits {
  std::chrono::milliseconds request{30000};
  std::chrono::milliseconds shutdown_grace{2000};
};

// One running sign-in process.
struct PluginSession {
  std::string plugin_id;
  process::Child child;
  process::Pipe in;
  process::Pipe out;
  std::string buffer;  // read but not yet consumed
  std::uint64_t next_id = 2;
};
using SessionHandle = std::shared_ptr<rt::Mutex<PluginSession>>;

struct PluginSessionEntry {
  SessionHandle session;
  rt::WatchSender<bool> shutdown_sender;
  PluginAuthMethod method = PluginAuthMethod::QrCode;
};

struct StartedSession {
  PluginSessionEntry entry;
  rt::WatchReceiver<bool> shutdown;
};

// Prepares the instance folders, starts node with the script and completes the handshake.
boost::asio::awaitable<std::expected<StartedSession, std::string>> start_session(
    const PluginAuthTarget& target, Limits limits);

// One request on a locked session, raced against the shutdown signal and bounded by the limit.
boost::asio::awaitable<std::expected<json::Json, std::string>> request(
    PluginSession& session, std::string_view method, const json::Json& params,
    rt::WatchReceiver<bool> shutdown, Limits limits);

// Raises the signal, writes "shutdown", waits the grace period and kills the process group.
// Never fails.
boost::asio::awaitable<void> shutdown(PluginSessionEntry entry, Limits limits);

// The live sessions by plugin id, and the three flows of the sign-in commands.
class OnboardingSessions {
 public:
  explicit OnboardingSessions(Limits limits = {}) : limits_(limits) {}

  // plugin_auth_start {pluginId, params}: the plugin's start result.
  boost::asio::awaitable<std::expected<json::Json, std::string>> start(json::Json request);
  // plugin_auth_wait {pluginId, params}: the plugin's wait result; always ends the session.
  boost::asio::awaitable<std::expected<json::Json, std::string>> wait(json::Json request);
  // plugin_auth_cancel {pluginId}: null; a missing session is no error.
  boost::asio::awaitable<std::expected<json::Json, std::string>> cancel(json::Json request);
  // Ends every session (the onboarding is finished).
  boost::asio::awaitable<void> close_all();

  // The entry of `plugin_id`, removed, only when it holds `session`.
  boost::asio::awaitable<std::optional<PluginSessionEntry>> take_session_if_current(
      const std::string& plugin_id, const SessionHandle& session);

 private:
  boost::asio::awaitable<std::optional<PluginSessionEntry>> take(const std::string& plugin_id);

  Limits limits_;
  rt::Mutex<std::map<std::string, PluginSessionEntry>> table_;
};

// The sessions of this run.
OnboardingSessions& onboarding_sessions();

}  // namespace qb::desktop::onboarding
