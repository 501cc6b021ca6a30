#pragma once
// The runtime registry: which thread runtimes are running, by thread id. One owner task alone
// holds the map; handles post requests on an unbounded queue and wait for a one-shot reply. The
// first runtime inserted for a thread id stays registered, so concurrent starts of one thread all
// end up with the same runtime. Nothing is written to disk.
//
// The registry is written over any runtime type; `RuntimeRegistryHandle` is the registry of thread
// runtimes, each held as a shared ThreadRuntimeHandle. A handle whose owner is gone answers with
// the fixed texts below as errors.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/task.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::manager {

inline constexpr std::string_view kRegistryOwnerGone =
    "runtime registry owner must outlive its handle";
inline constexpr std::string_view kRegistryOwnerSilent = "runtime registry owner must reply";

template <class Runtime>
struct RuntimeRegistryRequest {
  using Shared = std::shared_ptr<Runtime>;
  struct Get {
    WorkspaceThreadId thread_id;
    rt::OneshotSender<std::optional<Shared>> reply;
  };
  struct Insert {
    WorkspaceThreadId thread_id;
    Shared runtime;
    rt::OneshotSender<Shared> reply;
  };
  struct Remove {
    WorkspaceThreadId thread_id;
  };
  struct List {
    rt::OneshotSender<std::vector<std::pair<WorkspaceThreadId, Shared>>> reply;
  };
  struct Runtimes {
    rt::OneshotSender<std::vector<Shared>> reply;
  };
  std::variant<Get, Insert, Remove, List, Runtimes> kind;
};

namespace runtime_registry {

// The owner loop: serves requests one at a time in arrival order until every handle is gone.
// A reply nobody waits for any more is dropped.
template <class Runtime>
boost::asio::awaitable<void> run_owner(rt::Receiver<RuntimeRegistryRequest<Runtime>> requests) {
  using Request = RuntimeRegistryRequest<Runtime>;
  std::unordered_map<WorkspaceThreadId, std::shared_ptr<Runtime>> map;
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) break;
    if (auto* get = std::get_if<typename Request::Get>(&request->kind)) {
      auto it = map.find(get->thread_id);
      std::optional<std::shared_ptr<Runtime>> found;
      if (it != map.end()) found = it->second;
      (void)std::move(get->reply).send(std::move(found));
    } else if (auto* insert = std::get_if<typename Request::Insert>(&request->kind)) {
      auto [it, inserted] = map.try_emplace(std::move(insert->thread_id), insert->runtime);
      (void)inserted;
      insert->runtime.reset();
      (void)std::move(insert->reply).send(it->second);
    } else if (auto* remove = std::get_if<typename Request::Remove>(&request->kind)) {
      map.erase(remove->thread_id);
    } else if (auto* list = std::get_if<typename Request::List>(&request->kind)) {
      std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<Runtime>>> entries(map.begin(),
                                                                                  map.end());
      (void)std::move(list->reply).send(std::move(entries));
    } else {
      auto& runtimes = std::get<typename Request::Runtimes>(request->kind);
      std::vector<std::shared_ptr<Runtime>> all;
      all.reserve(map.size());
      for (const auto& [id, runtime] : map) all.push_back(runtime);
      (void)std::move(runtimes.reply).send(std::move(all));
    }
  }
}

}  // namespace runtime_registry

template <class Runtime>
class BasicRuntimeRegistryHandle {
 public:
  using Shared = std::shared_ptr<Runtime>;
  using Request = RuntimeRegistryRequest<Runtime>;
  template <class T>
  using Result = std::expected<T, std::string>;

  // Starts the owner task on `ex`, detached; it ends when the last handle is gone.
  static BasicRuntimeRegistryHandle spawn(const boost::asio::any_io_executor& ex) {
    auto [tx, rx] = rt::unbounded_channel<Request>();
    rt::spawn(ex, runtime_registry::run_owner<Runtime>(std::move(rx)));  // detached
    return BasicRuntimeRegistryHandle(std::move(tx));
  }

  // The runtime registered for the thread, or none.
  boost::asio::awaitable<Result<std::optional<Shared>>> get(const WorkspaceThreadId& id) const {
    auto [reply, rx] = rt::oneshot<std::optional<Shared>>();
    Request request{typename Request::Get{id, std::move(reply)}};
    co_return co_await exchange(request, rx);
  }

  // Registers `runtime` unless the thread has one already; answers the runtime now registered.
  boost::asio::awaitable<Result<Shared>> insert(WorkspaceThreadId id, Shared runtime) const {
    auto [reply, rx] = rt::oneshot<Shared>();
    Request request{typename Request::Insert{std::move(id), std::move(runtime), std::move(reply)}};
    co_return co_await exchange(request, rx);
  }

  // Queues the removal of the thread's entry and returns at once; never fails.
  void remove(WorkspaceThreadId id) const {
    (void)tx_.send(Request{typename Request::Remove{std::move(id)}});
  }

  // Every entry, in no particular order.
  boost::asio::awaitable<Result<std::vector<std::pair<WorkspaceThreadId, Shared>>>> list() const {
    auto [reply, rx] = rt::oneshot<std::vector<std::pair<WorkspaceThreadId, Shared>>>();
    Request request{typename Request::List{std::move(reply)}};
    co_return co_await exchange(request, rx);
  }

  // Every registered runtime, in no particular order.
  boost::asio::awaitable<Result<std::vector<Shared>>> runtimes() const {
    auto [reply, rx] = rt::oneshot<std::vector<Shared>>();
    Request request{typename Request::Runtimes{std::move(reply)}};
    co_return co_await exchange(request, rx);
  }

 private:
  explicit BasicRuntimeRegistryHandle(rt::UnboundedSender<Request> tx) : tx_(std::move(tx)) {}

  template <class T>
  boost::asio::awaitable<Result<T>> exchange(Request& request, rt::OneshotReceiver<T>& rx) const {
    auto sent = tx_.send(std::move(request));
    if (!sent) co_return std::unexpected(std::string(kRegistryOwnerGone));
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string(kRegistryOwnerSilent));
    co_return std::move(*reply);
  }

  rt::UnboundedSender<Request> tx_;
};

// Entries are thread runtime handles (shared references to a thread's runtime).
using RuntimeRegistryHandle = BasicRuntimeRegistryHandle<threads::runtime::ThreadRuntime>;

}  // namespace qb::workspace::manager
