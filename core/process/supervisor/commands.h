#pragma once

// The queues between the process manager, the supervision tasks and the bridge tasks. A manager
// command that is answered carries its reply last, as `reply`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/process/registry.h"
#include "core/process/supervisor/types.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/watch.h"

namespace qb::process::supervisor {

using Ack = rt::OneshotSender<std::monostate>;
using Reply = rt::OneshotSender<std::expected<void, SupervisorError>>;

namespace child_cmd {
struct Heartbeat {};
struct Tick {
  std::uint64_t now;
};
struct Resume {};
struct Stop {
  std::string reason;
  Ack ack;
};
struct StopAndExit {
  Ack ack;
  std::string reason;
};
struct Restart {
  bool heartbeat;
  Reply reply;
};
struct BridgeFinished {
  std::uint64_t generation;
  std::uint64_t registry_id;
  BridgeOutcome outcome;
};
}  // namespace child_cmd

using ChildCommand =
    std::variant<child_cmd::Heartbeat, child_cmd::Tick, child_cmd::Resume, child_cmd::Stop,
                 child_cmd::StopAndExit, child_cmd::Restart, child_cmd::BridgeFinished>;

// One entry of the process manager's table, shared with the child's supervision task.
struct SupervisedChild {
  std::uint64_t id;
  std::string label;
  ChildKind kind;
  rt::UnboundedSender<ChildCommand> commands;
  rt::WatchSender<ChildStatus> status;
};

namespace manager_cmd {
struct Start {
  std::string label;
  ChildSpec spec;
  RestartPolicy policy;
  ChildFactory factory;
  ChildKind kind;
  rt::OneshotSender<std::uint64_t> reply;
};
struct Heartbeat {
  std::uint64_t id;
};
struct Stop {
  std::string reason;
  std::uint64_t id;
  Reply reply;
};
struct Unregister {
  std::uint64_t id;
  Reply reply;
};
struct Restart {
  std::uint64_t id;
  bool heartbeat;
  Reply reply;
};
struct Resume {
  std::uint64_t id;
  Reply reply;
};
struct Tick {
  std::uint64_t now;
  Ack reply;
};
struct Shutdown {
  Ack reply;
};
struct StateChanged {
  std::shared_ptr<SupervisedChild> child;
};
struct Finished {
  std::shared_ptr<SupervisedChild> child;
};
}  // namespace manager_cmd

using SupervisorCommand =
    std::variant<manager_cmd::Start, manager_cmd::Heartbeat, manager_cmd::Stop,
                 manager_cmd::Unregister, manager_cmd::Restart, manager_cmd::Resume,
                 manager_cmd::Tick, manager_cmd::Shutdown, manager_cmd::StateChanged,
                 manager_cmd::Finished>;

struct SupervisionArgs {
  ChildSpec spec;
  RestartPolicy policy;
  ChildFactory factory;
  std::shared_ptr<SupervisedChild> supervised;
  std::shared_ptr<ChildRegistry> registry;
  rt::UnboundedSender<SupervisorCommand> manager;
  rt::Receiver<ChildCommand> commands;
  rt::UnboundedSender<ChildCommand> bridge_sender;
  std::uint64_t created_at;
  Clock clock;
};

// One child's supervision task: runs its generations until StopAndExit, or until a child under
// RestartPolicy::Never has stopped for good.
boost::asio::awaitable<void> run_supervision(SupervisionArgs args);

}  // namespace qb::process::supervisor
