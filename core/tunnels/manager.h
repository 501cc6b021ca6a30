#pragma once

// The tunnel manager: the program-wide owner of the public tunnels, one entry per provider name
// ("cloudflare", "ngrok", ...) holding the ChildRegistry id of the tunnel's process, the public
// URL the provider reported, the tunnel's status and the handle that stops the task driving it.
// One owner task holds the entries; the cheap, copyable TunnelManager handle posts changes and
// calls for answers from any task or thread. Each change is announced on a broadcast channel of
// unit messages (capacity 32); a listener reads the whole state again after any of them, so one
// that lags loses nothing.
//
// The public URLs are the extra origins the server accepts. The owner publishes them on a
// latest-value channel whenever they change, so an origin check reads them at once without a
// call to the owner, and a stopped tunnel's URL is refused from the moment its entry is removed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/process/registry.h"
#include "core/rt/broadcast.h"

namespace qb::tunnels {

struct Running {
  bool operator==(const Running&) const = default;
};
struct AwaitingApproval {
  std::string url;  // where the user approves the tunnel
  bool operator==(const AwaitingApproval&) const = default;
};
struct Stopped {
  std::string reason;
  bool operator==(const Stopped&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using TunnelStatus = std::variant<Running, AwaitingApproval, Stopped, Failed>;

// Tells a running tunnel to stop (for one, aborts the task that drives it). Called once, on the
// owner task: it must return at once and cannot fail.
using StopHandle = std::move_only_function<void()>;

struct TunnelState {
  std::string provider;
  std::optional<std::string> public_url;
  TunnelStatus status;

  bool operator==(const TunnelState&) const = default;
};

// The outward record of one tunnel: what GET /api/tunnels and the tunnels status socket list.
struct TunnelRuntime {
  std::string provider;
  std::optional<std::string> url;
  TunnelStatus status;
  // Whole seconds since the tunnel was registered (0 when the clock was set back).
  std::uint64_t uptime_secs = 0;

  bool operator==(const TunnelRuntime&) const = default;
};

// {"state":"running"}, {"state":"awaiting_approval","url":..}, {"state":"stopped","reason":..},
// {"state":"failed","error":..}.
json::Json status_json(const TunnelStatus& status);
// {"provider":..,"url":..|null,"status":{..},"uptime_secs":..}, keys in this order.
json::Json runtime_json(const TunnelRuntime& runtime);
// Whole seconds of `now` past `started_at`, 0 when `now` is earlier.
std::uint64_t uptime_secs(std::uint64_t started_at, std::uint64_t now);

// The owner whose fixed texts a call answers with once the owner is gone.
inline constexpr std::string_view kTunnelManagerOwner = "tunnel manager";

class TunnelManager {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  // Starts the owner task on `ex`, detached; it ends when the last handle is gone. Stopped
  // tunnels' processes are taken back from `registry`.
  static TunnelManager start(
      const boost::asio::any_io_executor& ex,
      std::shared_ptr<process::ChildRegistry> registry = process::ChildRegistry::global());

  // A fresh entry under `provider`: Running, no URL, no child, with the handle that stops it. An
  // entry of that name is replaced and dropped without being told to stop. Notifies.
  void register_tunnel(std::string_view provider,
                       std::optional<StopHandle> handle = std::nullopt) const;
  // Records the ChildRegistry id of the tunnel's process. Does not notify.
  void set_child_id(std::string_view provider, std::uint64_t child_id) const;
  // Records the URL the provider reported (replacing an earlier one) and marks the tunnel
  // Running, dropping any earlier status text. Notifies, also when there is no such entry.
  void set_public_url(std::string_view provider, std::string_view url) const;
  // The tunnel waits for the user's approval at `url`; its public URL is left as it is.
  // Notifies, also when there is no such entry.
  void set_awaiting_approval(std::string_view provider, std::string_view url) const;
  // The tunnel failed with `error`. Notifies, also when there is no such entry.
  void set_failed(std::string_view provider, std::string_view error) const;
  // The tunnel's process or task has ended by itself: the status becomes `status` (Failed or
  // Stopped with how it ended) and its public URL is dropped, so that it is no longer accepted as
  // an origin. Notifies, also when there is no such entry.
  void set_ended(std::string_view provider, TunnelStatus status) const;
  // Removes every entry without telling any tunnel to stop (their tasks and processes are the
  // caller's); notifies once.
  void clear() const;

  // Stops the tunnel: tells its handle to stop, removes its entry (its URL is no longer among the
  // public URLs from then on) and notifies; then takes its process back from the ChildRegistry
  // and kills the process tree, waiting (bounded) until the whole tree has ended. A process the
  // registry no longer holds (taken back by its waiter, or by kill_all) is left to its holder.
  // True once done; false, without a notification, when no tunnel has that name.
  boost::asio::awaitable<Result<bool>> stop_tunnel(std::string provider) const;

  // One record per entry, in the order of the provider names.
  boost::asio::awaitable<Result<std::vector<TunnelState>>> status_list() const;

  // The outward records, in the order of the provider names, with the uptime at this moment.
  boost::asio::awaitable<Result<std::vector<TunnelRuntime>>> runtime_list() const;

  // The public URL of every entry that has one, in the order of the provider names; read at once
  // from the latest published value.
  std::vector<std::string> public_urls() const;
  std::optional<std::string> first_public_url() const;
  bool has_public_url() const;

  // A receiver of the change notifications sent from now on.
  rt::BroadcastReceiver<std::monostate> subscribe() const;

 private:
  struct Shared;
  explicit TunnelManager(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace qb::tunnels
