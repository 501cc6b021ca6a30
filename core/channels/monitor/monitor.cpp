/*
 * Carries calls on a shared handle through a command queue to a single Owner, which keeps the
 * table of channel instances and turns commands into supervisor calls. Registration takes the
 * longest way: the owner checks the id, prepare() checks the entry and makes the private folders
 * on a blocking thread, and start() hands the child to the supervisor and records the id it gets
 * back. Later commands find the process through that record, so they fail or do nothing for an id
 * that was not registered. Beside the owner, a forwarder turns supervisor events into change
 * notifications and is aborted when the owner's state goes.
 */
#include "core/channels/monitor/monitor.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/channels/launch_spec.h"
#include "core/channels/transport_stdio/bridge.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"

namespace qb::channels::monitor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process::ChildKind;
using process::supervisor::ChildEvent;
using process::supervisor::ProcessSupervisor;
using Outcome = std::expected<void, std::string>;

namespace {

constexpr std::string_view kTarget = "common::channels::monitor";

std::string unknown_instance(std::string_view id) {
  return std::string(kUnknownInstancePrefix) + std::string(id);
}

// The built-in chats own these channel instance ids in the plugin host; a plugin registered
// under one would take their output.
bool is_builtin_chat_id(std::string_view id) {
  return id == "web" || id == "tui";
}

// Whether `inner` lies strictly below `dir` (both absolute and normalised).
bool lies_below(const fs::path& inner, const fs::path& dir) {
  // Compares whole path components, not text: below /p/demo, /p/demo/dist/index.js gives
  // "dist/index.js" and passes, /p/demo gives ".", and /p/demo2/x gives "../demo2/x" and fails.
  // The empty result, given when no relative path exists, must be ruled out before the first
  // component is read.
  const auto rel = inner.lexically_relative(dir);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// What keeps an instance from starting before the supervisor sees it: the log line.
struct Refusal {
  log::Level level;
  // `message` and `field` are views, so they may only refer to text that outlives the blocking
  // call, such as literals; `value` is computed and therefore owned.
  std::string_view message;
  std::string_view field;
  std::string value;
};

// Checks the entry and makes the instance's private folders; blocking.
std::expected<ChannelInstanceDirs, Refusal> prepare(const ChannelLaunchSpec& spec) {
  std::error_code ec;
  const auto dir = fs::canonical(spec.plugin_dir, ec);
  // A missing entry file is left to node (the instance then shows as crashed with its exit);
  // whatever exists of the path has its links resolved before the check.
  const auto entry = ec ? fs::path() : fs::weakly_canonical(spec.entry_path, ec);
  // One test covers both steps: if the plugin folder cannot be resolved, the entry is not looked
  // at and `ec` still holds the first error.
  if (ec || !lies_below(entry, dir))
    return std::unexpected(Refusal{log::Level::Warn,
                                   "refusing channel plugin entry outside its plugin folder",
                                   "entry", text::path_display(spec.entry_path)});
  // Folders are made only after the entry has passed, so a refused entry leaves none behind. If
  // the second folder fails, the first one stays.
  auto dirs = channel_instance_dirs(spec.instance_id);
  for (const auto& folder : {dirs.cache_dir, dirs.state_dir}) {
    if (auto made = qb::fs::create_private_dirs(folder); !made)
      return std::unexpected(Refusal{log::Level::Error,
                                     "failed to prepare private plugin runtime directories",
                                     "error", platform::os_error_text(made.error())});
  }
  return dirs;
}

struct Instance {
  std::string kind;
  std::string version;
  fs::path plugin_dir;
  // The id that the supervisor's start() returned, by which later calls address the child. It is
  // set once at registration; restart and resume do not update it.
  std::uint64_t process_id = 0;
};

// Aborts the forwarder once the owner's state is dropped.
struct ForwarderGuard {
  explicit ForwarderGuard(rt::JoinHandle<void> t) : task(std::move(t)) {}
  // A copy would abort the shared task as soon as it was destroyed, while the other guard still
  // counted on it.
  ForwarderGuard(const ForwarderGuard&) = delete;
  ForwarderGuard& operator=(const ForwarderGuard&) = delete;
  ~ForwarderGuard() { task.abort(); }
  rt::JoinHandle<void> task;
};

struct OwnerLinks {
  ProcessSupervisor supervisor;
  BridgeHandles handles;
  Changes changes;
  MonitorOptions options;
  // Held through a pointer because the guard can be neither copied nor moved, while these links
  // are moved into the Owner.
  std::shared_ptr<ForwarderGuard> forwarder;
};

// The owner of the instance table; serves one command at a time, each to its end.
class Owner {
 public:
  explicit Owner(OwnerLinks links) : links_(std::move(links)) {}

  asio::awaitable<void> operator()(MonitorCommand command) {
    // The handlers take the command by reference; it lives in this coroutine's frame, which waits
    // here until the handler has finished.
    co_await std::visit([this](auto& c) { return handle(c); }, command);
  }

 private:
  std::expected<std::uint64_t, std::string> lookup(const std::string& id) const {
    auto it = instances_.find(id);
    if (it == instances_.end()) return std::unexpected(unknown_instance(id));
    return it->second.process_id;
  }

  void notify() const { (void)links_.changes.send(std::monostate{}); }

  process::supervisor::ChildSpec child_spec(const ChannelLaunchSpec& spec,
                                            const ChannelInstanceDirs& dirs) const {
    process::supervisor::ChildSpec child;
    child.program = "node";
    child.args = {spec.entry_path.string()};
    child.cwd = spec.plugin_dir;
    child.env = {{"QUILLBAY_PLUGIN_STATE_DIR", dirs.state_dir.string()}};
    // Limits what the child inherits to the listed names; the state folder above is set explicitly
    // and so does not depend on the list.
    child.inherit_only = plugin_env_allow_list();
    return child;
  }

  asio::awaitable<void> handle(command::Register& c) {
    const ChannelLaunchSpec& spec = *c.spec;
    // Stays false on every refusal, so the single reply at the end serves all branches.
    bool accepted = false;
    // This answer holds across the waits below, because no other command is served meanwhile: a
    // second registration of the same id stays queued and then finds the first in the table.
    if (instances_.contains(spec.instance_id)) {
      log::write(log::Level::Warn, kTarget, "refusing duplicate channel instance registration",
                 {{"channel_instance", spec.instance_id}, {"channel_kind", spec.kind}});
    } else if (is_builtin_chat_id(spec.instance_id)) {
      log::write(log::Level::Warn, kTarget, "refusing channel plugin with a built-in chat id",
                 {{"channel_instance", spec.instance_id}});
    } else {
      // The closure takes its own copy of the specification, so the blocking thread shares nothing
      // with the command.
      auto preparing = rt::spawn_blocking([spec] { return prepare(spec); });
      auto prepared = co_await std::move(preparing);
      if (!prepared) {
        const auto& r = prepared.error();
        log::write(r.level, kTarget, r.message,
                   {{"channel_instance", spec.instance_id}, {std::string(r.field), r.value}});
      } else {
        auto starting = start(spec, *prepared);
        accepted = co_await std::move(starting);
      }
    }
    (void)std::move(c.reply).send(accepted);
  }

  // Writes the table only after the supervisor has accepted the child, so a failed start leaves no
  // entry and the same id can be registered again.
  asio::awaitable<bool> start(const ChannelLaunchSpec& spec, const ChannelInstanceDirs& dirs) {
    // The supervisor calls this for each process generation, long after this handler has ended, so
    // everything is captured by value; a reference to `spec` would dangle at the first restart.
    auto factory = [spec, handles = links_.handles, make = links_.options.make_bridge] {
      return make(spec, handles);
    };
    // The instance id doubles as the supervisor's label for the child, and the List handler joins
    // snapshot and table on it.
    auto starting = links_.supervisor.start(
        spec.instance_id, child_spec(spec, dirs),
        process::supervisor::RestartPolicy::backoff(links_.options.restart_backoff,
                                                    links_.options.heartbeat_timeout),
        std::move(factory), ChildKind::ChannelPlugin);
    auto id = co_await std::move(starting);
    if (!id) {
      log::write(log::Level::Error, kTarget, "failed to start channel plugin",
                 {{"channel_instance", spec.instance_id}, {"error", id.error().message()}});
      co_return false;
    }
    instances_.insert_or_assign(spec.instance_id, Instance{.kind = spec.kind,
                                                           .version = spec.version,
                                                           .plugin_dir = spec.plugin_dir,
                                                           .process_id = *id});
    // A listener that answers this by asking for the list is served after this command and so
    // finds the new entry.
    notify();
    co_return true;
  }

  asio::awaitable<void> handle(command::Heartbeat& c) {
    // There is no reply to carry an error, so a heartbeat for an unknown id is silently dropped.
    if (auto id = lookup(c.instance_id)) links_.supervisor.heartbeat(*id);
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
  }

  // The lookup error of an unknown id, or the supervisor's answer to `op` on the instance's
  // process, its error as text.
  template <class Op>
  asio::awaitable<Outcome> on_process(const std::string& instance_id, Op op) {
    auto id = lookup(instance_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto answering = op(*id);
    auto answer = co_await std::move(answering);
    // Only the supervisor's error text travels on; on success nothing but the fact itself is
    // reported.
    if (!answer) co_return std::unexpected(answer.error().message());
    co_return Outcome();
  }

  // The entry stays in the table, so a stopped instance is still known and a later Start can
  // resume it. The table does not change, so there is no notify() here; process events reach
  // listeners through the forwarder.
  asio::awaitable<void> handle(command::Stop& c) {
    auto stopping =
        on_process(c.instance_id, [this](std::uint64_t id) { return links_.supervisor.stop(id); });
    auto outcome = co_await std::move(stopping);
    (void)std::move(c.reply).send(std::move(outcome));
  }

  asio::awaitable<void> handle(command::Unregister& c) {
    auto unregistering = on_process(
        c.instance_id, [this](std::uint64_t id) { return links_.supervisor.unregister(id); });
    auto outcome = co_await std::move(unregistering);
    // The entry goes only once the supervisor has let go of the process. After an error it stays,
    // so the process can still be addressed and the call repeated.
    if (outcome) {
      instances_.erase(c.instance_id);
      notify();
    }
    (void)std::move(c.reply).send(std::move(outcome));
  }

  // Keeps the stored process_id, and so relies on the supervisor keeping that id valid across a
  // restart.
  asio::awaitable<void> handle(command::Restart& c) {
    auto restarting = on_process(
        c.instance_id, [this](std::uint64_t id) { return links_.supervisor.restart(id, false); });
    auto outcome = co_await std::move(restarting);
    (void)std::move(c.reply).send(std::move(outcome));
  }

  // Resumes an instance that is already in the table; an id that was never registered, or was
  // unregistered, gets the unknown-instance error instead of a new process.
  asio::awaitable<void> handle(command::Start& c) {
    auto starting = on_process(c.instance_id,
                               [this](std::uint64_t id) { return links_.supervisor.resume(id); });
    auto outcome = co_await std::move(starting);
    (void)std::move(c.reply).send(std::move(outcome));
  }

  asio::awaitable<void> handle(command::List& c) {
    std::vector<ChannelRuntime> list;
    for (const auto& entry : links_.supervisor.snapshot()) {
      // The supervisor may be the program-wide one, whose snapshot can hold children of other
      // kinds.
      if (entry.kind != ChildKind::ChannelPlugin) continue;
      auto it = instances_.find(entry.label);
      // A channel process without an entry here, such as one left running by a monitor that has
      // ended, is not listed. An entry is listed only if the snapshot has it too, so this can be
      // shorter than ListInstances.
      if (it == instances_.end()) continue;
      list.push_back(ChannelRuntime{.instance_id = entry.label,
                                    .kind = it->second.kind,
                                    .reason = entry.detail,
                                    .version = it->second.version,
                                    .plugin_dir = it->second.plugin_dir,
                                    .status = entry.state});
    }
    (void)std::move(c.reply).send(std::move(list));
    co_return;
  }

  asio::awaitable<void> handle(command::ListInstances& c) {
    std::vector<std::string> ids;
    for (const auto& [id, instance] : instances_) ids.push_back(id);
    // The hash table's order is unspecified; sorting gives callers a stable one.
    std::sort(ids.begin(), ids.end());
    (void)std::move(c.reply).send(std::move(ids));
    co_return;
  }

  asio::awaitable<void> handle(command::Shutdown& c) {
    // Empties the table before the first wait, and entries are not put back when the supervisor
    // fails, unlike in Unregister.
    auto taken = std::exchange(instances_, {});
    // The processes are unregistered one after another, so the waits add up. A failure is only
    // logged: if the second of three fails, the third is still handled and the reply is still
    // sent.
    for (const auto& [id, instance] : taken) {
      auto unregistering = links_.supervisor.unregister(instance.process_id);
      auto done = co_await std::move(unregistering);
      if (!done)
        log::write(log::Level::Warn, kTarget, "failed to stop channel plugin",
                   {{"channel_instance", id}, {"error", done.error().message()}});
    }
    (void)std::move(c.reply).send(std::monostate{});
  }

  OwnerLinks links_;
  // Keyed by instance id. It needs no lock, because only the handlers touch it and they run one at
  // a time.
  std::unordered_map<std::string, Instance> instances_;
};

// Turns every event about a channel plugin process into one change notification; missed events
// are not made up for.
asio::awaitable<void> forward_supervisor_events(rt::BroadcastReceiver<ChildEvent> events,
                                                Changes changes) {
  for (;;) {
    auto event = co_await events.recv();
    if (event) {
      if (event->kind == ChildKind::ChannelPlugin) (void)changes.send(std::monostate{});
      continue;
    }
    // Lagging means that events were lost but more will come, so the loop goes on; any other error
    // ends the task.
    if (!event.error().is_lagged()) co_return;
  }
}

std::unique_ptr<process::supervisor::ChildBridge> stdio_bridge(const ChannelLaunchSpec& spec,
                                                               const BridgeHandles& handles) {
  // The bridge takes the event sender before the prompt handle, the reverse of their order in
  // BridgeHandles.
  return transport_stdio::bridge::make_stdio_plugin_bridge(spec, handles.ingress_events,
                                                           handles.ingress, handles.plugin_host);
}

}  // namespace

const std::vector<std::string>& plugin_env_allow_list() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The proxy names appear in both cases because environment names are case-sensitive on
  // POSIX systems.
  static const std::vector<std::string> names{
      // Finding programs and the user's folders.
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "TMP", "TEMP", "XDG_CACHE_HOME",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
      // Locale and terminal.
      "LANG", "LANGUAGE", "LC_*", "TZ", "TERM", "COLORTERM", "NO_COLOR", "FORCE_COLOR",
      // Proxies and certificate authorities.
      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
      "all_proxy", "no_proxy", "NODE_EXTRA_CA_CERTS", "NODE_USE_ENV_PROXY", "SSL_CERT_FILE",
      "SSL_CERT_DIR",
      // What node needs on Windows.
      "SystemRoot", "SYSTEMROOT", "windir", "ComSpec", "PATHEXT", "USERPROFILE", "APPDATA",
      "LOCALAPPDATA", "USERNAME", "HOMEDRIVE", "HOMEPATH"};
  return names;
}

json::Json to_wire(const ChannelRuntime& runtime) {
  json::Json out = json::Json::object();
  out["instance_id"] = runtime.instance_id;
  out["kind"] = runtime.kind;
  out["version"] = runtime.version;
  out["plugin_dir"] =
      runtime.plugin_dir ? json::Json(text::path_display(*runtime.plugin_dir)) : json::Json();
  out["status"] = std::string(process::supervisor::state_name(runtime.status));
  // Only an empty reason becomes null; an empty kind or version stays an empty string.
  out["reason"] = runtime.reason.empty() ? json::Json() : json::Json(runtime.reason);
  return out;
}

ChannelMonitor spawn(const asio::any_io_executor& ex, prompt::ingress::PromptIngressHandle ingress,
                     IngressEventSender ingress_events, PluginHost plugin_host, Changes changes,
                     MonitorOptions options) {
  auto supervisor = options.supervisor ? *options.supervisor : ProcessSupervisor::global(ex);
  // Filled in before the options are moved to the owner, since start() copies the maker and the
  // factory calls it without checking for an empty one.
  if (!options.make_bridge) options.make_bridge = stdio_bridge;
  // Subscribes before any command can be sent, so the events of the very first registration are
  // not missed. It also has to precede the move of `supervisor` into the owner's links.
  auto forwarder = std::make_shared<ForwarderGuard>(
      rt::spawn(ex, forward_supervisor_events(supervisor.subscribe(), changes)));
  auto [handle, requests] = rt::owner_channel<MonitorCommand>(
      rt::OwnerTexts{std::string(kMonitorStoppedText), std::string(kMonitorStoppedText)});
  // `changes` is copied here and in the forwarder, because the handle below takes the last one by
  // move.
  rt::spawn(ex,
            rt::run_owner(std::move(requests),
                          Owner(OwnerLinks{.supervisor = std::move(supervisor),
                                           .handles = {.ingress = std::move(ingress),
                                                       .ingress_events = std::move(ingress_events),
                                                       .plugin_host = std::move(plugin_host)},
                                           .changes = changes,
                                           .options = std::move(options),
                                           .forwarder = std::move(forwarder)})));
  // The owner itself holds no handle. Dropping the last one therefore closes the queue, which ends
  // the owner, destroys its links and so aborts the forwarder.
  return std::make_shared<ChannelMonitorHandle>(std::move(handle), std::move(changes));
}

asio::awaitable<bool> ChannelMonitorHandle::register_instance(ChannelLaunchSpec spec) const {
  auto registering = commands_.call_with<bool>([&](rt::OneshotSender<bool> reply) {
    // The pointer keeps the command variant small, as a variant is at least as large as its
    // largest alternative. Capturing `spec` by reference works because it lives in this
    // coroutine's frame until the answer is in.
    return command::Register{std::make_unique<ChannelLaunchSpec>(std::move(spec)),
                             std::move(reply)};
  });
  auto answer = co_await std::move(registering);
  // A monitor that is gone and one that refuses look the same to the caller; the reason for a
  // refusal is only in the log.
  co_return answer.value_or(false);
}

// Posts without a reply slot, so the caller learns neither of an unknown id nor of a stopped
// monitor.
void ChannelMonitorHandle::heartbeat(const std::string& channel_instance_id) {
  (void)commands_.post(command::Heartbeat{channel_instance_id});
}

// Two kinds of failure meet here: no answer at all becomes the stopped text, while an answer is
// passed on as it is, with its own error if it has one. `Kind` must be a command made from an
// instance id and a reply of type Outcome.
template <class Kind>
asio::awaitable<Outcome> ChannelMonitorHandle::text_command(std::string instance_id) const {
  auto calling = commands_.call<Kind>(std::move(instance_id));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::string(kMonitorStoppedText));
  co_return std::move(*answer);
}

// Not a coroutine itself: it hands back text_command's awaitable, whose frame owns the moved id,
// so nothing refers to this call once it returns.
asio::awaitable<Outcome> ChannelMonitorHandle::stop(std::string instance_id) const {
  return text_command<command::Stop>(std::move(instance_id));
}

asio::awaitable<Outcome> ChannelMonitorHandle::unregister(std::string instance_id) const {
  return text_command<command::Unregister>(std::move(instance_id));
}

asio::awaitable<Outcome> ChannelMonitorHandle::restart(std::string instance_id) const {
  return text_command<command::Restart>(std::move(instance_id));
}

asio::awaitable<Outcome> ChannelMonitorHandle::start(std::string instance_id) const {
  return text_command<command::Start>(std::move(instance_id));
}

asio::awaitable<std::vector<ChannelRuntime>> ChannelMonitorHandle::list() const {
  auto listing = commands_.call<command::List>();
  auto answer = co_await std::move(listing);
  // An empty list can thus mean either no instances or no monitor.
  co_return answer ? std::move(*answer) : std::vector<ChannelRuntime>{};
}

asio::awaitable<std::vector<std::string>> ChannelMonitorHandle::list_instances() const {
  auto listing = commands_.call<command::ListInstances>();
  auto answer = co_await std::move(listing);
  co_return answer ? std::move(*answer) : std::vector<std::string>{};
}

asio::awaitable<std::vector<json::Json>> ChannelMonitorHandle::snapshot() const {
  auto listing = list();
  const auto runtimes = co_await std::move(listing);
  std::vector<json::Json> out;
  out.reserve(runtimes.size());
  // The conversion runs in the caller's coroutine, after the owner has answered, so it does not
  // hold up other commands.
  for (const auto& runtime : runtimes) out.push_back(to_wire(runtime));
  co_return out;
}

// The answer is dropped, so the caller cannot tell a finished shutdown from a monitor that was
// already gone.
asio::awaitable<void> ChannelMonitorHandle::shutdown() const {
  auto shutting_down = commands_.call<command::Shutdown>();
  (void)co_await std::move(shutting_down);
}

// `monitor` and `plugin_id` are kept as a reference and a view, so the caller must keep both alive
// until the awaitable has finished.
asio::awaitable<bool> register_launch_spec(const ChannelMonitor& monitor,
                                           std::string_view plugin_id,
                                           std::optional<ChannelLaunchSpec> spec) {
  if (!spec) {
    log::info("common::channels", "[{}] config=missing channels.{} \u2014 plugin disabled",
              plugin_id, plugin_id);
    co_return false;
  }
  auto registering = monitor->register_instance(std::move(*spec));
  co_return co_await std::move(registering);
}

asio::awaitable<bool> register_channel_plugin(const ChannelMonitor& monitor, std::string plugin_id,
                                              plugins::PluginEntry plugin) {
  // The closure refers to the parameters, which were taken by value and live in this frame while
  // it waits for the blocking thread.
  auto spec = co_await rt::spawn_blocking(
      [&plugin_id, &plugin] { return build_plugin_launch_spec(plugin_id, plugin); });
  if (!spec) {
    log::warn("common::channels", "[{}] channel plugin refused: {}", plugin_id, spec.error());
    co_return false;
  }
  // The outer layer is known to hold a value here; the inner one may still be empty, and
  // register_launch_spec then reports the plugin as disabled.
  auto registering = register_launch_spec(monitor, plugin_id, std::move(*spec));
  co_return co_await std::move(registering);
}

}  // namespace qb::channels::monitor
