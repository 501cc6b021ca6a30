/*
 * Keeps one entry per tunnel provider inside an owner that is reached only by messages, so the
 * entries need no lock. The setters of TunnelManager post a message and return, while stopping and
 * listing wait for the owner's reply. When entries change, the owner publishes the public URLs on
 * a watch channel and then a bare signal on a broadcast channel, so public_urls can answer without
 * asking the owner. Processes are ended outside the owner, in the coroutine of whoever asked for
 * the stop.
 */
#include "core/tunnels/manager.h"

#include <chrono>
#include <map>
#include <utility>

#include "core/log/log.h"
#include "core/process/kill.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"
#include "core/rt/watch.h"
#include "core/util/overloaded.h"

namespace qb::tunnels {

json::Json status_json(const TunnelStatus& status) {
  json::Json out = json::Json::object();
  // There is no catch-all case, so a new kind of status does not compile until it is given its
  // JSON form here.
  std::visit(util::Overloaded{
                 [&](const Running&) { out["state"] = "running"; },
                 [&](const AwaitingApproval& s) {
                   out["state"] = "awaiting_approval";
                   out["url"] = s.url;
                 },
                 [&](const Stopped& s) {
                   out["state"] = "stopped";
                   out["reason"] = s.reason;
                 },
                 [&](const Failed& s) {
                   out["state"] = "failed";
                   out["error"] = s.error;
                 },
             },
             status);
  return out;
}

json::Json runtime_json(const TunnelRuntime& runtime) {
  json::Json out = json::Json::object();
  out["provider"] = runtime.provider;
  // The key is present even without a URL, with null as its value.
  out["url"] = runtime.url ? json::Json(*runtime.url) : json::Json(nullptr);
  out["status"] = status_json(runtime.status);
  out["uptime_secs"] = runtime.uptime_secs;
  return out;
}

std::uint64_t uptime_secs(std::uint64_t started_at, std::uint64_t now) {
  // The system clock can be set back while a tunnel runs, and the unsigned difference would then
  // wrap. Start 100 and now 160 give 60; start 160 and now 100 give 0.
  return now > started_at ? now - started_at : 0;
}

namespace {

constexpr std::string_view kTarget = "common::tunnels";
constexpr std::size_t kChangeCapacity = 32;

// The requests hold strings of their own instead of views, because a posted request may be handled
// after the setter has returned.
struct Register {
  std::string provider;
  std::optional<StopHandle> handle;
};
struct SetChildId {
  std::string provider;
  std::uint64_t child_id;
};
struct SetPublicUrl {
  std::string provider;
  std::string url;
};
// drop_url tells the end of a tunnel, which withdraws its public URL, from a status change that
// leaves the URL in place.
struct SetStatus {
  std::string provider;
  TunnelStatus status;
  bool drop_url = false;
};
struct Clear {};
// What the owner hands back of a stopped tunnel.
struct StoppedTunnel {
  std::optional<std::uint64_t> child_id;
};
// The reply can be empty at two levels: no StoppedTunnel means that the provider had no entry, and
// a StoppedTunnel without child_id that there was an entry but no process to end.
struct Stop {
  std::string provider;
  rt::OneshotSender<std::optional<StoppedTunnel>> reply;
};
struct List {
  rt::OneshotSender<std::vector<TunnelState>> reply;
};
struct ListRuntimes {
  rt::OneshotSender<std::vector<TunnelRuntime>> reply;
};
using Request =
    std::variant<Register, SetChildId, SetPublicUrl, SetStatus, Clear, Stop, List, ListRuntimes>;

// Whole seconds of the system clock since the epoch; 0 before it.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A fresh entry counts as running, without a URL or a process, until a setter says otherwise.
struct Entry {
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> child_id;
  std::optional<std::string> public_url;
  TunnelStatus status = Running{};
  std::optional<StopHandle> handle;
};

// Holds the entries and changes them only through serve. Nothing here awaits; ending a process,
// which may take long, is left to the caller so that other requests are not held up.
class Owner {
 public:
  Owner(rt::WatchSender<std::vector<std::string>> urls, rt::BroadcastSender<std::monostate> changes)
      : urls_(std::move(urls)), changes_(std::move(changes)) {}

  void serve(Request request) {
    // The alternatives are passed by reference so that apply can move strings and reply senders
    // out of the request.
    std::visit([this](auto& r) { apply(r); }, request);
  }

 private:
  void apply(Register& r) {
    // Registering a provider again replaces its entry as a whole, so no child id, URL or status of
    // the earlier tunnel is carried over.
    Entry fresh;
    fresh.started_at = unix_now();
    fresh.handle = std::move(r.handle);
    entries_.insert_or_assign(std::move(r.provider), std::move(fresh));
    changed();
  }
  void apply(SetChildId& r) {
    // An unknown provider is ignored, as its tunnel may have been stopped meanwhile. No signal
    // follows, because neither list shows the child id.
    if (auto* entry = find(r.provider)) entry->child_id = r.child_id;
  }
  void apply(SetPublicUrl& r) {
    if (auto* entry = find(r.provider)) {
      entry->public_url = std::move(r.url);
      // A public URL also ends a wait for approval or an earlier failure.
      entry->status = Running{};
    }
    changed();
  }
  void apply(SetStatus& r) {
    if (auto* entry = find(r.provider)) {
      entry->status = std::move(r.status);
      if (r.drop_url) entry->public_url.reset();
    }
    // Sent even when the provider is unknown, so listeners must take the signal as a reason to
    // look again and not as proof of a change.
    changed();
  }
  void apply(Clear&) {
    // Only forgets the entries: no stop handle is called and no process is ended, unlike in
    // stop_tunnel.
    entries_.clear();
    changed();
  }
  void apply(Stop& r) {
    const auto it = entries_.find(r.provider);
    if (it == entries_.end()) {
      (void)std::move(r.reply).send(std::nullopt);
      return;
    }
    // Called before the erase, which destroys it. It runs inside the owner, so it must return soon
    // and must not wait for a reply from this manager.
    if (it->second.handle) (*it->second.handle)();
    // The entry would read Stopped ("killed") from here on; it goes in the same step.
    StoppedTunnel stopped{it->second.child_id};
    entries_.erase(it);
    // Comes before the reply, so that whoever receives the reply finds the URL already withdrawn.
    changed();
    (void)std::move(r.reply).send(stopped);
  }
  void apply(List& r) {
    std::vector<TunnelState> states;
    states.reserve(entries_.size());
    for (const auto& [provider, entry] : entries_)
      states.push_back({provider, entry.public_url, entry.status});
    (void)std::move(r.reply).send(std::move(states));
  }
  void apply(ListRuntimes& r) {
    // One reading of the clock serves all entries.
    const std::uint64_t now = unix_now();
    std::vector<TunnelRuntime> runtimes;
    runtimes.reserve(entries_.size());
    for (const auto& [provider, entry] : entries_)
      runtimes.push_back(
          {provider, entry.public_url, entry.status, uptime_secs(entry.started_at, now)});
    (void)std::move(r.reply).send(std::move(runtimes));
  }

  // The pointer refers into the map and is valid only until the entry is erased.
  Entry* find(std::string_view provider) {
    const auto it = entries_.find(provider);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Publishes the public URLs when they changed, then tells the listeners (none is no error).
  void changed() {
    std::vector<std::string> urls;
    // The map is sorted by provider name, and that order decides first_public_url: with cloudflare
    // and ngrok both open, it is the one of cloudflare.
    for (const auto& [provider, entry] : entries_) {
      if (entry.public_url) urls.push_back(*entry.public_url);
    }
    // Status changes that leave the URLs alone do not wake the watchers. The watch is updated
    // before the signal, so a listener woken by the signal reads the new URLs.
    if (urls != published_) {
      published_ = urls;
      urls_.send(std::move(urls));
    }
    (void)changes_.send(std::monostate{});
  }

  std::map<std::string, Entry, std::less<>> entries_;
  // The list last sent. It starts empty like the first value of the watch channel, and the two
  // must agree for the comparison in changed() to be right.
  std::vector<std::string> published_;
  rt::WatchSender<std::vector<std::string>> urls_;
  rt::BroadcastSender<std::monostate> changes_;
};

}  // namespace

// Set once in start and constant from then on; the entries themselves stay with the Owner.
struct TunnelManager::Shared {
  rt::OwnerHandle<Request> owner;
  std::shared_ptr<process::ChildRegistry> registry;
  rt::WatchReceiver<std::vector<std::string>> urls;
  rt::BroadcastSender<std::monostate> changes;
};

namespace {

// Ends the process of a stopped tunnel, when the registry still holds it, with its whole tree.
boost::asio::awaitable<void> end_process(std::string provider,
                                         std::shared_ptr<process::ChildRegistry> registry,
                                         std::uint64_t child_id) {
  auto child = registry->unregister(child_id);
  if (!child) co_return;
  const auto pid = child->id();
  const auto ec = co_await process::kill::kill_process_tree_and_wait(pid, *child);
  // A failed kill is only logged, so stop still gives true: the tunnel's entry is gone either way.
  if (ec) log::warn(kTarget, "failed to end the process of tunnel {}: {}", provider, ec.message());
}

// Stops in two steps: the owner calls the stop handle and drops the entry, then the process, if
// one was recorded, is ended here. Gives false when the provider had no entry and an error when
// the call to the owner fails.
boost::asio::awaitable<TunnelManager::Result<bool>> stop(
    rt::OwnerHandle<Request> owner, std::shared_ptr<process::ChildRegistry> registry,
    std::string provider) {
  auto stopped = co_await owner.call<Stop>(provider);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  if (!*stopped) co_return false;
  if (const auto child_id = (*stopped)->child_id) {
    co_await end_process(std::move(provider), std::move(registry), *child_id);
  }
  co_return true;
}

}  // namespace

TunnelManager TunnelManager::start(const boost::asio::any_io_executor& ex,
                                   std::shared_ptr<process::ChildRegistry> registry) {
  auto [urls_tx, urls_rx] = rt::watch_channel(std::vector<std::string>{});
  // Only the sender is kept, since receivers are made later by subscribe. The owner gets a copy of
  // it and Shared the original, so both use one channel.
  auto changes = rt::broadcast_channel<std::monostate>(kChangeCapacity).first;
  auto owner = rt::spawn_owner<Request>(ex, rt::OwnerTexts::named(kTunnelManagerOwner),
                                        [state = Owner(std::move(urls_tx), changes)](
                                            Request r) mutable { state.serve(std::move(r)); });
  return TunnelManager(std::make_shared<const Shared>(Shared{
      std::move(owner.handle), std::move(registry), std::move(urls_rx), std::move(changes)}));
}

// Has to come before the setters for the same provider, which change an existing entry and create
// none. Like them it drops the result of the post, so the caller is not told of a failure.
void TunnelManager::register_tunnel(std::string_view provider,
                                    std::optional<StopHandle> handle) const {
  (void)shared_->owner.post(Register{std::string(provider), std::move(handle)});
}

void TunnelManager::set_child_id(std::string_view provider, std::uint64_t child_id) const {
  (void)shared_->owner.post(SetChildId{std::string(provider), child_id});
}

void TunnelManager::set_public_url(std::string_view provider, std::string_view url) const {
  (void)shared_->owner.post(SetPublicUrl{std::string(provider), std::string(url)});
}

// The approval URL is kept in the status and not as the public URL, so public_urls does not list
// it.
void TunnelManager::set_awaiting_approval(std::string_view provider, std::string_view url) const {
  (void)shared_->owner.post(
      SetStatus{std::string(provider), AwaitingApproval{std::string(url)}, false});
}

void TunnelManager::set_failed(std::string_view provider, std::string_view error) const {
  (void)shared_->owner.post(SetStatus{std::string(provider), Failed{std::string(error)}, false});
}

// The entry stays listed with its final status, but its URL is withdrawn.
void TunnelManager::set_ended(std::string_view provider, TunnelStatus status) const {
  (void)shared_->owner.post(SetStatus{std::string(provider), std::move(status), true});
}

void TunnelManager::clear() const {
  (void)shared_->owner.post(Clear{});
}

boost::asio::awaitable<TunnelManager::Result<bool>> TunnelManager::stop_tunnel(
    std::string provider) const {
  // Passes copies of the handles, so the coroutine does not depend on this manager still existing
  // when it runs.
  return stop(shared_->owner, shared_->registry, std::move(provider));
}

boost::asio::awaitable<TunnelManager::Result<std::vector<TunnelState>>> TunnelManager::status_list()
    const {
  return shared_->owner.call<List>();
}

boost::asio::awaitable<TunnelManager::Result<std::vector<TunnelRuntime>>>
TunnelManager::runtime_list() const {
  return shared_->owner.call<ListRuntimes>();
}

// Reads the last published list without waiting for the owner, so a URL that was only just posted
// may not be in it yet.
std::vector<std::string> TunnelManager::public_urls() const {
  return shared_->urls.borrow();
}

std::optional<std::string> TunnelManager::first_public_url() const {
  auto urls = public_urls();
  if (urls.empty()) return std::nullopt;
  return std::move(urls.front());
}

bool TunnelManager::has_public_url() const {
  return !public_urls().empty();
}

// The signal carries no data; a listener fetches the state itself, for example with status_list.
rt::BroadcastReceiver<std::monostate> TunnelManager::subscribe() const {
  return shared_->changes.subscribe();
}

}  // namespace qb::tunnels
