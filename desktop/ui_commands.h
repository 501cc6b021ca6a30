#pragma once

// The UI command table: every command the window calls by name with one JSON object of named
// arguments, the argument keys each expects with their JSON shapes, whether it runs at once or as
// a task, and the bodies of the shell's own commands. Dispatch compares the name exactly; an
// unknown name, a missing argument or one of the wrong shape is refused before any body runs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::desktop {
class App;
}

namespace qb::desktop::ui {

enum class Runs { Immediate, Task };

// The JSON shape of an argument. The Optional kinds also take a missing key or null.
enum class ArgKind { String, OptionalString, Bool, Object, Array, Any };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

// What a body gets: the application, the call's arguments (checked) and the run's port.
struct Call {
  App& app;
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

// The table, in its fixed order.
std::span<const Command> commands();
const Command* find_command(std::string_view name);

struct DispatchError {
  enum class Kind { UnknownCommand, InvalidArgs, MissingState, Failed };
  Kind kind;
  std::string text;
};

// Checks the arguments of `command` in `args` (an object; null counts as no arguments): the
// shell's invalid-arguments text names the first argument that is missing or of the wrong shape.
std::expected<void, std::string> check_args(const Command& command, const json::Json& args);

// Runs the command `name` with `args` and answers its JSON value or why not.
boost::asio::awaitable<std::expected<json::Json, DispatchError>> dispatch(App& app,
                                                                          std::string_view name,
                                                                          json::Json args,
                                                                          std::uint16_t port);

// The machine name the running system reports (uname), e.g. "x86_64".
std::string machine_arch();

}  // namespace qb::desktop::ui
