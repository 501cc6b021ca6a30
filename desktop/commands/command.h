#pragma once

// One command of the window: its name, the argument keys it expects with their JSON shapes,
// whether it runs at once or as a task, and its body; what a body reaches of the running program
// (`Host`); the check of a call's arguments. Each area lists its commands beside their code
// (desktop/profiles, onboarding, startkit, apps: `window_commands()`); desktop/ui_commands
// assembles them into the table and dispatches.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::desktop::commands {

enum class Runs { Immediate, Task };

// The JSON shape of an argument. The Optional kinds also take a missing key or null.
enum class ArgKind { String, OptionalString, Bool, Object, Array, Any };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

// What a body reaches of the running program besides its arguments: the application is the one
// host.
class Host {
 public:
  // Announces a named event to the window and to the program's listeners.
  virtual void emit(const std::string& name, json::Json payload = nullptr) = 0;
  // The runtime's executor.
  virtual const boost::asio::any_io_executor& executor() const = 0;

 protected:
  ~Host() = default;
};

// What a body gets: the host, the call's arguments (checked) and the run's port.
struct Call {
  Host& host;
  const json::Json& args;
  std::uint16_t port;
};

using Answer = std::expected<json::Json, std::string>;
// Immediate bodies run to completion off the runtime thread; task bodies run on the runtime.
using ImmediateBody = Answer (*)(const Call&);
using TaskBody = boost::asio::awaitable<Answer> (*)(Call);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
  ImmediateBody immediate = nullptr;
  TaskBody task = nullptr;
  // The body needs the daemon controller: without one the call is refused before it runs.
  bool needs_controller = false;
};

// Checks the arguments of `command` in `args` (an object; null counts as no arguments): the
// shell's invalid-arguments text names the first argument that is missing or of the wrong shape.
std::expected<void, std::string> check_args(const Command& command, const json::Json& args);

// Bodies in an area's own terms as command bodies, so that a row names the area's function
// itself: `Body(args, extra...)`, run at once or awaited as a task.
template <auto Body, auto... Extra>
Answer with_args(const Call& call) {
  return Body(call.args, Extra...);
}
template <auto Body, auto... Extra>
boost::asio::awaitable<Answer> task_with_args(Call call) {
  co_return co_await Body(call.args, Extra...);
}

}  // namespace qb::desktop::commands
